// The payment-provider client against a provider served on loopback, with a real store file, the
// file keychain and a double for the provider's web page.

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "framework/ZPPlatform.h"
#include "platform/Json.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/WebAuthentication.h"
#include "platform/net/URLSession.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"
#include "support/LoopbackServer.h"
#include "support/PaymentProvider.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/payment/ZPRepoStoreAPI.h"
#include "support/DatabaseStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace tessaline;
using namespace std::chrono;

namespace {

// Holds both arguments of a completion so that a test can check them after the wait.
template<typename Record> struct Outcome {
    bool failed = false;
    Record record;
};

// Runs an operation and waits for its completion (the main queue runs meanwhile).
template<typename Record, typename Call> std::optional<Outcome<Record>> await(Call call, double seconds = test::kFailSafeSeconds)
{
    // The completion shares ownership of the promise, since it may still arrive after this
    // function has given up. A promise takes one value, so a completion that ran twice would throw
    // here.
    auto promise = std::make_shared<std::promise<Outcome<Record>>>();
    auto future = promise->get_future();
    call([promise](bool failed, Record record) { promise->set_value({ failed, std::move(record) }); });
    // Polls with a zero wait while the main loop runs. Blocking on the future instead would hold
    // up completions that are delivered through the main queue. No value means "never completed",
    // which is not the same as an outcome with `failed` set.
    if (!test::runMainLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, seconds))
        return std::nullopt;
    return future.get();
}

// Keeps two answers apart: the return value tells whether the completion ran at all, and `value`
// receives what it reported. On a time-out `value` is left as it was.
bool awaitBool(const std::function<void(RepoStoreBoolCompletion)>& call, bool& value)
{
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    call([promise](bool result) { promise->set_value(result); });
    if (!test::runMainLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }))
        return false;
    value = future.get();
    return true;
}

// Each test gets its own store file, keychain file and loopback provider, but the client under
// test is one shared object, so these are installed process-wide in SetUp. Web pages are not
// shown: the factory records a double in `pages`, and the test plays the user by calling finish()
// on it with a callback URL.
class PaymentProvider : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first so that credentials written by a test land in its temporary folder and go
        // away with it.
        Keychain::setBackend(Keychain::fileBackend(folder.file("keychain")));
        store = test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        // The factory captures the fixture, so it must not stay installed after the fixture is
        // destroyed; TearDown removes it.
        WebAuthentication::setFactory([this](const std::string& url, const std::string& scheme, WebAuthentication::Completion completion) {
            auto page = std::make_shared<test::PaymentPageDouble>(url, scheme, std::move(completion));
            // Copied when the page is made, so a change of `refusePages` affects later pages only.
            page->refuse = refusePages;
            std::lock_guard lock(pagesMutex);
            pages.push_back(page);
            return page;
        });
        // The client finds its way from a package identifier to the package's source location,
        // then to that source and its endpoint. The default source and both packages therefore
        // have to agree on the location.
        addSource(provider.location(), provider.endpoint());
        addPackage("x", provider.location());
        addPackage("y", provider.location());
    }
    void TearDown() override
    {
        // Let delayed posts and writes of this test finish before its store goes away.
        test::runMainLoopFor(0.05);
        // Withdrawn only after the loop has run, because work that is still pending may need the
        // page factory or the default store.
        WebAuthentication::setFactory(nullptr);
        ObjectStore::setDefaultStore(nullptr);
    }

    // Adds or updates by location, so a test can call it again to reset the endpoint of a source
    // that already exists.
    void addSource(const std::string& location, std::optional<std::string> endpoint)
    {
        ZPRSource source = ZPRSource::newSourceWithLocation(location);
        source.endpoint = std::move(endpoint);
        // Derived from the endpoint so that the two fields cannot disagree: a source without an
        // endpoint gets false, not an unset flag.
        source.hasEndpoint = source.endpoint.has_value();
        // write() returns an error when it fails, so a false result is success.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
    }
    void addPackage(const std::string& identifier, const std::string& location, bool paid = false)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.sourceLocation = location;
        package.isPaidThroughSileo = paid;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    // A package that is not in the store and one whose flag is unset both read as not paid, so
    // false alone does not prove that the package exists.
    bool paid(const std::string& identifier)
    {
        auto package = store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        return package && package->isPaidThroughSileo.value_or(false);
    }
    // Writes the credentials straight to the keychain, without a sign-in page. The client looks
    // them up under the source location with these two suffixes, so the location must match the
    // stored source to the letter.
    void signIn(const std::string& location, const std::string& token = "tok", const std::string& secret = "sec")
    {
        auto& keychain = ZPKeychainBindings::sharedKeychainBindings();
        keychain.setString(token, location + "_token");
        keychain.setString(secret, location + "_payment");
    }
    // Null until a first page was made. It returns the newest page whoever asked for it, so a test
    // that waits for a particular page has to compare pageCount() as well.
    std::shared_ptr<test::PaymentPageDouble> lastPage()
    {
        std::lock_guard lock(pagesMutex);
        return pages.empty() ? nullptr : pages.back();
    }
    // Taken before and after a call, the count shows whether that call opened a page.
    size_t pageCount()
    {
        std::lock_guard lock(pagesMutex);
        return pages.size();
    }

    // The one object here that is not made anew for each test.
    ZPRepoStoreAPI& api = ZPRepoStoreAPI::sharedRepoStore();
    test::TemporaryFolder folder;
    test::PaymentProvider provider;
    std::shared_ptr<ObjectStore> store;
    std::mutex pagesMutex;
    std::vector<std::shared_ptr<test::PaymentPageDouble>> pages;
    std::atomic<bool> refusePages = false;
};

} // namespace

// Plain TEST without the fixture: these helpers work on their arguments and need no store,
// keychain or provider.
TEST(PaymentProviderHelpers, JoinsURLsWithOneSlashAndRefusesWhatIsNoURL)
{
    struct Row { const char* endpoint; const char* path; std::optional<std::string> joined; };
    // The result has one slash at the joint whether or not the endpoint ends in one. White space
    // around the endpoint is trimmed, but a space inside it, or an empty endpoint, gives no URL.
    const Row rows[] = {
        { "https://pay.example/api/", "info", "https://pay.example/api/info" },
        { "https://pay.example/api", "info", "https://pay.example/api/info" },
        { "  https://pay.example/api/\n", "user_info", "https://pay.example/api/user_info" },
        { "https://pay.example/", "package/x/info", "https://pay.example/package/x/info" },
        { "", "info", std::nullopt },
        { "https://pay example/", "info", std::nullopt },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPRepoStoreAPI::_string(row.endpoint, row.path), row.joined) << "endpoint '" << row.endpoint << "'";

    struct Check { const char* text; bool url; };
    // Unlike _string, isURL does not trim: the address with a leading space is refused here
    // although the same endpoint joins above. It takes http or https with a host that is not
    // empty.
    const Check checks[] = {
        { "https://pay.example/", true }, { "http://127.0.0.1:8080/pay/", true }, { "ftp://pay.example/", false },
        { "https:///nohost", false }, { "https://", false }, { " https://pay.example/", false }, { "", false },
        { "pay.example/", false },
    };
    for (const auto& check : checks)
        EXPECT_EQ(ZPRepoStoreAPI::isURL(check.text), check.url) << "'" << check.text << "'";

    EXPECT_EQ(ZPRepoStoreAPI::percentEncoded("iPhone10,3"), "iPhone10%2C3");
    // Encoding goes by UTF-8 byte, so "é" becomes the two escapes %C3%A9. The slash is escaped
    // too, and a space becomes %20, not "+", so the result fits a single query value but not a
    // whole path.
    EXPECT_EQ(ZPRepoStoreAPI::percentEncoded("a&b=c d/é"), "a%26b%3Dc%20d%2F%C3%A9");
    // Letters, digits and the marks "-", ".", "_" and "~" pass through unchanged.
    EXPECT_EQ(ZPRepoStoreAPI::percentEncoded("com.example.tweak-1_x~"), "com.example.tweak-1_x~");
}

TEST_F(PaymentProvider, EndpointDiscoveryAcceptsOnlyAnHttpURLWithAHost)
{
    struct Row { test::CannedReply reply; bool found; std::optional<std::string> endpoint; long code; };
    // A line end after the address is dropped, but leading spaces make the answer invalid. For a
    // refused answer the code is the HTTP status, so an error with code 200 means that the
    // provider did answer, only not with a usable address. The 0 in the accepted rows is not
    // compared.
    const Row rows[] = {
        { { 200, provider.endpoint() + "\n" }, true, provider.endpoint(), 0 },
        { { 200, "https://pay.example/api/\r\n" }, true, "https://pay.example/api/", 0 },
        { { 200, "" }, false, std::nullopt, 200 },
        { { 200, "ftp://pay.example/" }, false, std::nullopt, 200 },
        { { 200, "https:///pay" }, false, std::nullopt, 200 },
        { { 200, "  https://pay.example/" }, false, std::nullopt, 200 },
        { { 200, "<html>welcome</html>" }, false, std::nullopt, 200 },
        { { 500, "https://pay.example/" }, false, std::nullopt, 500 },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Replaces the reply of the row before, so each request sees the answer of its own row.
        provider.set("/repo/payment_endpoint", rows[i].reply);
        auto outcome = await<RepoStoreEndpointResponse>([&](auto done) { api.endpointForSourceLocation(provider.location(), done); });
        ASSERT_TRUE(outcome) << "row " << i;
        EXPECT_EQ(outcome->failed, !rows[i].found) << "row " << i;
        EXPECT_EQ(outcome->record.hasEndpoint, rows[i].found) << "row " << i;
        EXPECT_EQ(outcome->record.endpoint, rows[i].endpoint) << "row " << i;
        // Accepted rows carry no expected error, so only refused ones are checked for it.
        if (!rows[i].found) {
            ASSERT_TRUE(outcome->record.error) << "row " << i;
            EXPECT_EQ(outcome->record.error->code, rows[i].code) << "row " << i;
        }
    }
}

TEST_F(PaymentProvider, EndpointRefreshWritesEverySourceAndClearsAVanishedEndpoint)
{
    test::PaymentProvider other;
    // Dereferences the lookup unchecked, so it may only be asked about sources that were added.
    const auto endpointOf = [&](const std::string& location) { return store->objectForPrimaryKey<ZPRSource>(Value(location))->endpoint; };
    bool result = false;
    // Each source in turn answers half a second after the other: whichever is asked last, the
    // refresh is over only once both answers are written.
    for (const bool providerLate : { true, false }) {
        SCOPED_TRACE(providerLate ? "the provider answers last" : "the other source answers last");
        // Both sources go back to a stale endpoint in each pass. Otherwise the second pass could
        // succeed on what the first one wrote.
        addSource(provider.location(), "https://stale.example/");
        addSource(other.location(), "https://stale.example/");
        provider.set("/repo/payment_endpoint", { 200, provider.endpoint() + "\n", {}, providerLate ? 0.5 : 0 });
        // Only the first pass lets the other source lose its endpoint. In the second pass both
        // answer properly, so an endpoint cleared earlier has to come back as well.
        if (providerLate)
            other.set("/repo/payment_endpoint", { 404, "gone" });
        else
            other.set("/repo/payment_endpoint", { 200, other.endpoint() + "\n", {}, 0.5 });

        ASSERT_TRUE(awaitBool([](auto done) { ZPRepoStoreAPI::refreshEndpontsForAllSourcesWithCompletion(done); }, result));
        EXPECT_TRUE(result);
        // The store is read straight after the completion, without another turn of the main loop.
        // If the completion ran before the last write, the stale address would still be here.
        auto source = store->objectForPrimaryKey<ZPRSource>(Value(provider.location()));
        EXPECT_TRUE(source->hasEndpoint.value_or(false));
        EXPECT_EQ(source->endpoint, provider.endpoint());
        if (providerLate) {
            // The default of true makes an unset flag fail too: the refresh has to write false,
            // not merely leave the flag out.
            EXPECT_FALSE(store->objectForPrimaryKey<ZPRSource>(Value(other.location()))->hasEndpoint.value_or(true));
            EXPECT_FALSE(endpointOf(other.location())) << "a vanished endpoint is cleared";
        } else {
            EXPECT_EQ(endpointOf(other.location()), other.endpoint());
        }
    }

    provider.set("/repo/payment_endpoint", { 200, "https://new.example/pay/" });
    // The update of a single source goes through the same discovery. The new endpoint lies on
    // another host than the source, which is accepted.
    ASSERT_TRUE(awaitBool([&](auto done) { ZPRepoStoreAPI::updateEndpointForSourceLocation(provider.location(), done); }, result));
    EXPECT_TRUE(result);
    EXPECT_EQ(store->objectForPrimaryKey<ZPRSource>(Value(provider.location()))->endpoint, "https://new.example/pay/");
}

TEST_F(PaymentProvider, SignInStoresTheCredentialsOfItsOwnPageOnce)
{
    auto outcome = std::make_shared<std::optional<Outcome<RepoStoreSigninResponse>>>();
    // Counts the completions of both sign-ins in this test, so any extra call shows up as a number
    // above 1.
    int calls = 0;
    api.userSigninForSourceLocation(provider.location(), [&](bool failed, RepoStoreSigninResponse record) {
        ++calls;
        *outcome = Outcome<RepoStoreSigninResponse> { failed, record };
    });
    // The page is looked up without running the main loop, so the sign-in has to open it before it
    // returns.
    auto page = lastPage();
    ASSERT_TRUE(page && page->started);
    EXPECT_EQ(page->scheme, "sileo");
    // The provider's endpoint already ends in a slash, so the page name follows it directly. A
    // device without an identifier sends an empty value and does not drop the parameter.
    EXPECT_EQ(page->url, provider.endpoint() + "authenticate?udid=" + ZPRepoStoreAPI::percentEncoded(ZPPlatform::deviceUDID().value_or(""))
            + "&model=" + ZPRepoStoreAPI::percentEncoded(ZPPlatform::deviceModelID()));

    // The application was asked to open a callback from elsewhere: refused.
    api.signinAuthenticationCallBackHandler("sileo://authentication_success?token=evil&payment_secret=evil");
    // Callback addresses can reach the handler from outside the sign-in page. Were this one
    // accepted, its token would be stored for the source that is waiting.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(api.storedTokenForSourceLocation(provider.location()));

    // "%2B" has to be decoded, so the stored token is "t+1". The unknown parameter is ignored.
    page->finish("sileo://authentication_success?token=t%2B1&payment_secret=s3cret&other=1");
    // The completion has run by the time finish() returns, with no turn of the main loop in
    // between.
    ASSERT_EQ(calls, 1);
    EXPECT_FALSE((*outcome)->failed);
    EXPECT_TRUE((*outcome)->record.success);
    EXPECT_EQ(api.storedTokenForSourceLocation(provider.location()), "t+1");
    EXPECT_EQ(api.storedSecretForSourceLocation(provider.location()), "s3cret");
    EXPECT_TRUE(ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(provider.location()));
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "keychain" / "items.json").c_str(), &info), 0);
    // The mask removes the file type bits. What remains must be 0600: the owner may read and write
    // the credentials, and nobody else has access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Later callbacks of any origin change nothing.
    page->ended = false;
    // Same page, same form of address, new credentials: the first callback has used up the
    // sign-in, so these must not replace the stored ones.
    page->finish("sileo://authentication_success?token=second&payment_secret=second");
    api.signinAuthenticationCallBackHandler("sileo://authentication_success?token=third&payment_secret=third");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(api.storedTokenForSourceLocation(provider.location()), "t+1");

    // A closed page disarms its sign-in.
    api.userSigninForSourceLocation(provider.location(), [&](bool, RepoStoreSigninResponse) { ++calls; });
    auto closed = lastPage();
    // No callback URL stands for a page that was closed without signing in.
    closed->finish(std::nullopt);
    closed->ended = false;
    closed->finish("sileo://authentication_success?token=late&payment_secret=late");
    // Still 1: neither the closing nor the late callback ran the completion of the second sign-in,
    // and the token of the first stays.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(api.storedTokenForSourceLocation(provider.location()), "t+1");
}

TEST_F(PaymentProvider, SignOutRemovesTheCredentialsWheneverTheProviderAnswersInJSON)
{
    // `failed` says that no readable answer came, `success` is what the provider said, and
    // `removed` is what happened to the stored credentials. The three vary separately.
    struct Row { test::CannedReply reply; bool failed; bool success; bool removed; };
    // What decides is whether the body is JSON, not the status: a 500 with a JSON body removes the
    // credentials, while a 200 with "not json" keeps them. An answer that lacks "success" counts
    // as not successful, yet the credentials still go.
    const Row rows[] = {
        { { 200, R"({"success": true})" }, false, true, true },
        { { 200, R"({"success": false, "error": "unknown token"})" }, false, false, true },
        { { 500, R"({"error": "down"})" }, false, false, true },
        { { 500, "<html>Internal Server Error</html>" }, true, false, false },
        { { 200, "not json" }, true, false, false },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Repeated for each row, because the rows before may have removed the credentials, and a
        // sign-out without them would not reach the provider.
        signIn(provider.location());
        provider.set("/pay/sign_out", rows[i].reply);
        auto outcome = await<RepoStoreSignoutResponse>([&](auto done) { api.userSignoutForSourceLocation(provider.location(), done); });
        ASSERT_TRUE(outcome) << "row " << i;
        EXPECT_EQ(outcome->failed, rows[i].failed) << "row " << i;
        EXPECT_EQ(outcome->record.success, rows[i].success) << "row " << i;
        EXPECT_EQ(!api.storedTokenForSourceLocation(provider.location()), rows[i].removed) << "row " << i;
        EXPECT_EQ(!api.storedSecretForSourceLocation(provider.location()), rows[i].removed) << "row " << i;
    }
    // Each row signs in with the same token, so the first request stands for all of them.
    const auto sent = provider.requests("/pay/sign_out");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].get_header_value("Accept"), "application/json");
    // Compared as exact text: the token is sent alone, and the payment secret is not part of a
    // sign-out.
    EXPECT_EQ(sent[0].body, R"({"token":"tok"})");
    EXPECT_EQ(sent[0].get_header_value("Content-Length"), std::to_string(sent[0].body.size()));
}

TEST_F(PaymentProvider, LoginMarksPurchasesAndAnnouncesThemLogoutClearsThem)
{
    // Starts out as paid but is missing from the provider's list, so the login has to clear its
    // flag and not only set new ones.
    addPackage("z", provider.location(), true);
    // The second item has no package in the store. It must be passed over without making the login
    // fail.
    provider.set("/pay/user_info", { 200, R"({"user": {"name": "Ann", "email": "ann@example.org"}, "items": ["x", "not-in-store"]})" });
    std::vector<steady_clock::time_point> posted;
    ObserverToken observer(NotificationCenter::defaultCenter().addObserver(ZPRSourceUpdatedNotification, [&](const Notification& n) {
        // The notification carries the location of the source it is about; posts for other sources
        // are not counted.
        if (auto* location = n.objectAs<std::string>(); location && *location == provider.location())
            posted.push_back(steady_clock::now());
    }));

    // Written out instead of using awaitBool, because the time has to be taken between the opening
    // of the page and its callback.
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    ZPRepoStoreAPI::loginToSource(provider.location(), [result](bool ok) { result->set_value(ok); });
    ASSERT_TRUE(lastPage());
    // Taken before finish(), so the measured delay can only come out longer than the real one,
    // never shorter.
    const auto callbackTime = steady_clock::now();
    lastPage()->finish("sileo://authentication_success?token=tok&payment_secret=sec");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(future.get());
    // x is on the list and becomes paid, y is not and stays unpaid, and z loses the flag it had.
    EXPECT_TRUE(paid("x"));
    EXPECT_FALSE(paid("y"));
    EXPECT_FALSE(paid("z"));
    // The announcement may come later than the completion, so the loop has to go on running until
    // it is seen.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !posted.empty(); }));
    // The announcement is held back for about a second after the callback. The bound lies 10 ms
    // lower to leave room for timer rounding.
    EXPECT_GE(posted[0] - callbackTime, milliseconds(990));

    // A list without purchases leaves the flags alone.
    provider.set("/pay/user_info", { 200, R"({"items": []})" });
    bool ok = false;
    // The page must be finished inside the call, since awaitBool starts to wait only after the
    // call has returned. That works because the page is open as soon as loginToSource returns.
    ASSERT_TRUE(awaitBool([&](auto done) {
        ZPRepoStoreAPI::loginToSource(provider.location(), done);
        lastPage()->finish("sileo://authentication_success?token=tok&payment_secret=sec");
    }, ok));
    EXPECT_TRUE(ok);
    // Still paid from the first login: an empty list does not count as a statement that nothing
    // was bought.
    EXPECT_TRUE(paid("x"));

    // The provider cannot be reached: the flags are cleared all the same.
    provider.set("/pay/sign_out", { 503, "<html>busy</html>" });
    // Drops the announcements collected so far, so the wait below needs a new one.
    posted.clear();
    ASSERT_TRUE(awaitBool([&](auto done) { ZPRepoStoreAPI::logoutOfSource(provider.location(), done); }, ok));
    // True although the answer to the sign-out was no JSON: the result of a logout does not depend
    // on the provider.
    EXPECT_TRUE(ok);
    EXPECT_FALSE(paid("x"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !posted.empty(); }));
}

TEST_F(PaymentProvider, UserInformationReadsTheAnswerAndLeavesInvalidatedCredentials)
{
    signIn(provider.location());
    // One answer with several irregularities: a null email, a number among the purchases, and a
    // request to invalidate the credentials.
    provider.set("/pay/user_info", { 200, R"({"invalidate": true, "user": {"name": "Ann", "email": null}, "items": ["x", 3, "y"]})" });
    auto outcome = await<RepoStoreUserInfoResponse>([&](auto done) { api.userInfoForSourceLocation(provider.location(), done); });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->failed);
    EXPECT_TRUE(outcome->record.invalidate);
    EXPECT_EQ(outcome->record.name, "Ann");
    // JSON null gives no value at all, not an empty string.
    EXPECT_FALSE(outcome->record.email);
    // The 3 is skipped, and the strings around it keep their order.
    EXPECT_EQ(outcome->record.purchases, (std::vector<std::string> { "x", "y" }));
    // `invalidate` is only reported in the record. Removing the credentials is left to the caller.
    EXPECT_EQ(api.storedTokenForSourceLocation(provider.location()), "tok");
    // Parsed instead of compared as text, so the order of the keys does not matter.
    auto body = Json::parse(provider.requests("/pay/user_info").at(0).body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["token"].stringValue(), "tok");
    EXPECT_EQ((*body)["device"].stringValue(), ZPPlatform::deviceModelID());
}

TEST_F(PaymentProvider, PackageInformationAndPurchaseAnswers)
{
    signIn(provider.location());
    // A null `error` marks the row as a successful answer, for which the price is checked instead.
    struct InfoRow { const char* body; bool failed; bool purchased; const char* error; std::optional<std::string> recovery; };
    // A package that is not available makes the request fail even though the HTTP exchange went
    // well. A missing or null "error" gets the default text, and the recovery address is trimmed
    // before it is kept.
    const InfoRow infos[] = {
        { R"({"available": true, "purchased": true, "price": "$1.99"})", false, true, nullptr, std::nullopt },
        { R"({"available": false})", true, false, "Package is unavailable for an unknown reason", std::nullopt },
        { R"({"available": false, "error": null, "recovery_url": "  https://pay.example/help \n"})", true, false,
            "Package is unavailable for an unknown reason", "https://pay.example/help" },
        { R"({"available": false, "error": "Region locked"})", true, false, "Region locked", std::nullopt },
        // Only a web address is offered as a page to open.
        { R"({"available": false, "recovery_url": "file:///etc/passwd"})", true, false, "Package is unavailable for an unknown reason", std::nullopt },
        { R"x({"available": false, "recovery_url": "javascript:alert(1)"})x", true, false, "Package is unavailable for an unknown reason", std::nullopt },
    };
    for (size_t i = 0; i < std::size(infos); ++i) {
        provider.set("/pay/package/x/info", { 200, infos[i].body });
        auto outcome = await<RepoStorePackageInfoResponse>([&](auto done) { api.purchaseInfoForPackageWithIdentifier("x", done); });
        ASSERT_TRUE(outcome) << "row " << i;
        EXPECT_EQ(outcome->failed, infos[i].failed) << "row " << i;
        EXPECT_EQ(outcome->record.purchased, infos[i].purchased) << "row " << i;
        // A recovery address that is refused leaves the rest of the record as it is: the row still
        // ends with its usual error text.
        EXPECT_EQ(outcome->record.recovery_url, infos[i].recovery) << "row " << i;
        if (infos[i].error) {
            ASSERT_TRUE(outcome->record.error) << "row " << i;
            EXPECT_EQ(outcome->record.error->localizedDescription, infos[i].error) << "row " << i;
            // Zero although the HTTP status was 200: the provider turned down the package, the
            // exchange itself did not fail.
            EXPECT_EQ(outcome->record.error->code, 0) << "row " << i;
        } else {
            // The price is kept as a JSON value, so it has to be read through stringValue().
            EXPECT_EQ(outcome->record.price.stringValue(), "$1.99");
        }
    }

    // The answer has no "status". The record then holds UINT64_MAX, which stays distinct from 0
    // for a completed purchase and 1 for one that needs confirming on a page.
    provider.set("/pay/package/x/purchase", { 200, R"({"invalidate": false})" });
    auto bought = await<RepoStorePackagePurchaseResponse>([&](auto done) { api.purchasePackageWithIdentifier("x", done); });
    ASSERT_TRUE(bought);
    EXPECT_FALSE(bought->failed);
    EXPECT_EQ(bought->record.status, UINT64_MAX);
    auto body = Json::parse(provider.requests("/pay/package/x/purchase").at(0).body);
    ASSERT_TRUE(body);
    // A purchase sends the payment secret that signIn() stored.
    EXPECT_EQ((*body)["payment_secret"].stringValue(), "sec");

    // A lost payment secret refuses the purchase; the token alone still answers package information.
    ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey(provider.location() + "_payment");
    // The token is still there, so it is the missing secret alone that refuses this purchase.
    bought = await<RepoStorePackagePurchaseResponse>([&](auto done) { api.purchasePackageWithIdentifier("x", done); });
    ASSERT_TRUE(bought);
    EXPECT_TRUE(bought->failed);
    // Being signed in takes both the token and the payment secret.
    EXPECT_FALSE(ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(provider.location()));
    // Set anew, because the loop above left the reply of its last row, an unavailable package, in
    // place.
    provider.set("/pay/package/x/info", { 200, R"({"available": true, "purchased": false})" });
    auto info = await<RepoStorePackageInfoResponse>([&](auto done) { api.purchaseInfoForPackageWithIdentifier("x", done); });
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->failed);
}

TEST_F(PaymentProvider, AConfirmedPurchaseCompletesOnlyWhenTheProviderListsItAsBought)
{
    signIn(provider.location());
    provider.set("/pay/package/x/purchase", { 200, R"({"status": 1, "url": "https://pay.example/confirm?id=7"})" });
    provider.set("/pay/package/x/info", { 200, R"({"available": true, "purchased": false})" });

    // Shared with the completion, which may run long after the purchase call returned.
    struct Run {
        std::atomic<int> calls = 0;
        std::optional<Outcome<RepoStorePackagePurchaseResponse>> outcome;
    };
    auto purchase = [&](std::shared_ptr<Run> run) {
        // Counted first, because lastPage() would otherwise hand back the page of an earlier
        // purchase before the new one opens.
        const size_t before = pageCount();
        api.purchasePackageWithIdentifier("x", [run](bool failed, RepoStorePackagePurchaseResponse record) {
            // Stored before the count goes up, so whoever sees `calls` above zero finds the
            // outcome filled in.
            run->outcome = Outcome<RepoStorePackagePurchaseResponse> { failed, record };
            ++run->calls;
        });
        // Unlike a sign-in page, this one opens only after the provider has answered the purchase
        // request, so the main loop has to run.
        EXPECT_TRUE(test::runMainLoopUntil([&] { return pageCount() > before; }));
        return lastPage();
    };

    // The provider does not list the package as bought: the page's word is not enough.
    auto first = std::make_shared<Run>();
    auto page = purchase(first);
    ASSERT_TRUE(page);
    // The address comes from the provider's answer and is opened unchanged, with its query.
    EXPECT_EQ(page->url, "https://pay.example/confirm?id=7");
    test::runMainLoopFor(0.1);
    // While the page is open the purchase stays pending and its completion must not have run.
    EXPECT_EQ(first->calls, 0);
    api.purchaseCompletedCallbackHandler(); // opened from elsewhere
    test::runMainLoopFor(0.1);
    // The handler called on its own confirms nothing; only the callback of the purchase's own page
    // does.
    EXPECT_EQ(first->calls, 0);
    page->finish("sileo://payment_completed");
    // After the callback the client asks for the package information again. That still says
    // "purchased": false, so the purchase fails.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first->calls > 0; }));
    EXPECT_TRUE(first->outcome->failed);

    auto second = std::make_shared<Run>();
    page = purchase(second);
    // Changed after the purchase began and before its page finishes, so success shows that the
    // client asks afresh and does not rely on an earlier answer.
    provider.set("/pay/package/x/info", { 200, R"({"available": true, "purchased": true})" });
    page->finish("sileo://payment_completed");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return second->calls > 0; }));
    EXPECT_FALSE(second->outcome->failed);
    // The record now has status 0 and no address, so a caller no longer sees the status 1 that
    // asked for a confirmation.
    EXPECT_EQ(second->outcome->record.status, 0u);
    EXPECT_FALSE(second->outcome->record.url);

    // A repeated confirmation finds nothing waiting.
    page->ended = false;
    page->finish("sileo://payment_completed");
    test::runMainLoopFor(0.2);
    // The count has to stay at 1 after a further run of the loop, which would have delivered a
    // second completion.
    EXPECT_EQ(second->calls, 1);
}

TEST_F(PaymentProvider, APurchaseWithoutAPageToConfirmItEndsWithAnError)
{
    signIn(provider.location());
    // All answers ask for a confirmation but give no page to open: no address, an empty one, a
    // scheme other than http or https, the application's own callback scheme, or no host. The raw
    // string with the x delimiter is needed because its text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    const char* answers[] = {
        R"({"status": 1})",
        R"({"status": 1, "url": null})",
        R"({"status": 1, "url": ""})",
        R"({"status": 1, "url": "file:///etc/passwd"})",
        R"x({"status": 1, "url": "javascript:alert(document.cookie)"})x",
        R"({"status": 1, "url": "sileo://payment_completed"})",
        R"({"status": 1, "url": "https://"})",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        provider.set("/pay/package/x/purchase", { 200, answer });
        const size_t before = pageCount();
        // A purchase left waiting for a page that never opens would come back as no outcome when
        // the second is over.
        auto outcome = await<RepoStorePackagePurchaseResponse>([&](auto done) { api.purchasePackageWithIdentifier("x", done); }, 1.0);
        ASSERT_TRUE(outcome) << "completes within a second";
        EXPECT_TRUE(outcome->failed);
        ASSERT_TRUE(outcome->record.error);
        // Searched for as a part of the text, since only this beginning is fixed here.
        EXPECT_NE(outcome->record.error->localizedDescription.find("Purchase request failed"), std::string::npos);
        EXPECT_NE(outcome->record.status, 1u) << "not a confirmation a caller could wait for";
        EXPECT_FALSE(outcome->record.url);
        EXPECT_EQ(pageCount(), before) << "no page was opened";
    }
}

TEST_F(PaymentProvider, APageThatCannotBeShownEndsTheSignInOrPurchaseWithAnError)
{
    signIn(provider.location());
    // A valid address, so the purchase gets as far as opening the page and fails there, not on the
    // answer.
    provider.set("/pay/package/x/purchase", { 200, R"({"status": 1, "url": "https://pay.example/confirm?id=7"})" });
    // No screen to show the sheet on, then no sheet at all (a process without a UI).
    for (bool withFactory : { true, false }) {
        SCOPED_TRACE(withFactory ? "the sheet cannot be shown" : "no sheet");
        // Has an effect only while the factory is installed. In the second pass no double is made
        // at all.
        refusePages = true;
        // The factory is not put back within the loop, so the pass that uses it has to come first.
        if (!withFactory)
            WebAuthentication::setFactory(nullptr);
        auto bought = await<RepoStorePackagePurchaseResponse>([&](auto done) { api.purchasePackageWithIdentifier("x", done); }, 1.0);
        ASSERT_TRUE(bought) << "completes within a second";
        EXPECT_TRUE(bought->failed);
        ASSERT_TRUE(bought->record.error);
        EXPECT_NE(bought->record.status, 1u);
        // Tried while credentials from signIn() are stored, so the check at the end can tell
        // whether a failed sign-in damages them.
        auto signedIn = await<RepoStoreSigninResponse>([&](auto done) { api.userSigninForSourceLocation(provider.location(), done); }, 1.0);
        ASSERT_TRUE(signedIn) << "completes within a second";
        EXPECT_TRUE(signedIn->failed);
        EXPECT_FALSE(signedIn->record.success);
        ASSERT_TRUE(signedIn->record.error);
        EXPECT_NE(signedIn->record.error->localizedDescription.find("Signin failed"), std::string::npos);
        EXPECT_EQ(api.storedTokenForSourceLocation(provider.location()), "tok") << "the earlier sign-in is untouched";
    }
}

// Sets the provider time limit for one test and restores the environment afterwards.
class ProviderTimeLimit {
public:
    explicit ProviderTimeLimit(const char* seconds) { setenv("TESSALINE_PROVIDER_TIME_LIMIT", seconds, 1); }
    // Runs as well when a failed ASSERT leaves the test early, so the short limit cannot reach the
    // tests that follow.
    ~ProviderTimeLimit() { unsetenv("TESSALINE_PROVIDER_TIME_LIMIT"); }
};

TEST_F(PaymentProvider, AProviderThatTricklesItsAnswerEndsInTimeWithAnErrorToShow)
{
    // Set before the first request. The limit also appears in the expected text below, so the two
    // have to be changed together.
    ProviderTimeLimit limit("2");
    // A provider that answers every request with its headers and then one byte at a time, never
    // finishing, until it is stopped.
    test::ReplyServer slow;
    // A time-out that starts again with each byte received would never strike here. Only a limit
    // on the whole exchange ends such a request.
    slow.trickles = true;
    const std::string location = slow.server.origin() + "/repo/";
    addSource(location, slow.server.origin() + "/pay/");
    addPackage("z", location);
    // Without credentials these requests would be refused for a missing sign-in, and the trickling
    // answer would not be tested.
    signIn(location);

    // The response records are of different types. This keeps the two things the rows compare, so
    // one loop can check them all.
    struct Ending {
        bool failed = false;
        std::optional<ZPError> error;
    };
    // Each request the provider is asked; a fail-safe far past the limit stands for "never".
    auto ends = [](auto call) -> std::optional<Ending> {
        // The completion takes its record as `auto`, which lets this helper serve each response
        // type, where await() needs the type named.
        auto promise = std::make_shared<std::promise<Ending>>();
        auto future = promise->get_future();
        call([promise](bool failed, auto record) { promise->set_value({ failed, record.error }); });
        if (!test::runMainLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }))
            return std::nullopt;
        return future.get();
    };
    struct Row {
        const char* request;
        std::function<std::optional<Ending>()> run;
    };
    // The calls are only stored here and run one at a time in the loop. They capture by reference,
    // so they must not outlive this test.
    const Row rows[] = {
        { "vendor info", [&] { return ends([&](auto done) { api.vendorInfoForSourceLocation(location, done); }); } },
        { "user info", [&] { return ends([&](auto done) { api.userInfoForSourceLocation(location, done); }); } },
        { "package info", [&] { return ends([&](auto done) { api.purchaseInfoForPackageWithIdentifier("z", done); }); } },
        { "purchase", [&] { return ends([&](auto done) { api.purchasePackageWithIdentifier("z", done); }); } },
        { "sign-out", [&] { return ends([&](auto done) { api.userSignoutForSourceLocation(location, done); }); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        const auto ending = row.run();
        ASSERT_TRUE(ending) << "the request is still waiting on the trickle";
        EXPECT_TRUE(ending->failed);
        ASSERT_TRUE(ending->error);
        // The code is the one URL loading uses for a time-out, while the text is written for the
        // user and names the limit: "2" gives "within 2 seconds".
        EXPECT_EQ(ending->error->code, NSURLErrorTimedOut);
        EXPECT_EQ(ending->error->localizedDescription, "The payment provider did not answer within 2 seconds. Try again later.");
    }
    EXPECT_EQ(api.storedTokenForSourceLocation(location), "tok") << "a sign-out that got no answer keeps the credentials";
}

TEST_F(PaymentProvider, TheSignInPageIsJoinedLikeEveryOtherRequest)
{
    // An endpoint without its last "/": the page lies under it, as "info" and "user_info" do.
    const std::string location = provider.base() + "/bare/";
    // Plain concatenation would turn this endpoint into "/payauthenticate".
    addSource(location, provider.base() + "/pay");
    // The outcome is of no interest here. The sign-in is started only for the address of its page.
    api.userSigninForSourceLocation(location, [](bool, RepoStoreSigninResponse) { });
    auto page = lastPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->url, provider.base() + "/pay/authenticate?udid=" + ZPRepoStoreAPI::percentEncoded(ZPPlatform::deviceUDID().value_or(""))
            + "&model=" + ZPRepoStoreAPI::percentEncoded(ZPPlatform::deviceModelID()));
    // The same endpoint through the shared helper, for comparison: both get exactly one slash.
    EXPECT_EQ(ZPRepoStoreAPI::_string(provider.base() + "/pay", "info"), provider.base() + "/pay/info");

    // A vendor's icon is kept only when it is a web address.
    for (const auto& [icon, expected] : std::vector<std::pair<std::string, std::optional<std::string>>> {
             { "https://pay.example/icon.png", "https://pay.example/icon.png" }, { "file:///etc/passwd", std::nullopt }, { "ftp://pay.example/i.png", std::nullopt } }) {
        // The address is pasted into the JSON unescaped, so rows added here must not contain
        // quotes or backslashes.
        provider.set("/pay/info", { 200, R"({"name": "Shop", "icon": ")" + icon + R"("})" });
        auto vendor = await<RepoStoreVendorInfoResponse>([&](auto done) { api.vendorInfoForSourceLocation(provider.location(), done); });
        ASSERT_TRUE(vendor) << icon;
        EXPECT_FALSE(vendor->failed) << icon;
        // An address of the wrong kind costs only the icon; the vendor request itself still
        // succeeds.
        EXPECT_EQ(vendor->record.icon, expected) << icon;
    }
}

TEST_F(PaymentProvider, EveryFailureHasItsText)
{
    const std::string loc = provider.location();
    test::PaymentProvider broken; // answers 500 pages, non-JSON bodies and no endpoint file
    addSource(broken.location(), broken.endpoint());
    // Two sources that fail at different steps: the first has no endpoint at all, the second has
    // one with a space in it, from which no address can be built.
    addSource("http://127.0.0.1:1/no-endpoint/", std::nullopt);
    addSource("http://127.0.0.1:1/odd-endpoint/", "https://pay example/");
    addPackage("broken", broken.location());
    // "orphan" names a source that is never added to the store; "unsigned" belongs to a source
    // that exists but has no credentials.
    addPackage("orphan", "http://127.0.0.1:1/gone/");
    addPackage("unsigned", "http://127.0.0.1:1/no-endpoint/");
    signIn(broken.location());
    // Credentials for a source that does not exist. They leave the missing source as the only
    // reason for "orphan" to fail.
    signIn("http://127.0.0.1:1/gone/");
    // Discovery can fail in two ways: this source answers with nothing, which reports code 200,
    // and the one below with an error page, which reports 500.
    broken.set("/repo/payment_endpoint", { 200, "" });
    provider.set("/repo/payment_endpoint", { 500, "<html>error</html>" });

    using Error = std::optional<ZPError>;
    // Each of these helpers returns a closure, so the table can be built first and each request
    // sent later, once its replies are set. Arguments are captured by value because they are gone
    // by then. A request that never completes and one that reports no error both give an empty
    // result, which the loop treats as a failure.
    auto endpoint = [&](std::string l) { return [this, l] { auto o = await<RepoStoreEndpointResponse>([&](auto d) { api.endpointForSourceLocation(l, d); }); return o ? o->record.error : Error(); }; };
    auto vendor = [&](std::string l) { return [this, l] { auto o = await<RepoStoreVendorInfoResponse>([&](auto d) { api.vendorInfoForSourceLocation(l, d); }); return o ? o->record.error : Error(); }; };
    // Limited to a second: these sign-ins have to fail before a page opens, since nobody would
    // finish it.
    auto signin = [&](std::string l) { return [this, l] { auto o = await<RepoStoreSigninResponse>([&](auto d) { api.userSigninForSourceLocation(l, d); }, 1); return o ? o->record.error : Error(); }; };
    auto signout = [&](std::string l) { return [this, l] { auto o = await<RepoStoreSignoutResponse>([&](auto d) { api.userSignoutForSourceLocation(l, d); }); return o ? o->record.error : Error(); }; };
    auto user = [&](std::string l) { return [this, l] { auto o = await<RepoStoreUserInfoResponse>([&](auto d) { api.userInfoForSourceLocation(l, d); }); return o ? o->record.error : Error(); }; };
    auto info = [&](std::string p) { return [this, p] { auto o = await<RepoStorePackageInfoResponse>([&](auto d) { api.purchaseInfoForPackageWithIdentifier(p, d); }); return o ? o->record.error : Error(); }; };
    auto buy = [&](std::string p) { return [this, p] { auto o = await<RepoStorePackagePurchaseResponse>([&](auto d) { api.purchasePackageWithIdentifier(p, d); }); return o ? o->record.error : Error(); }; };
    // A sign-in whose page returns `callback`, after `before` ran.
    auto callback = [&](std::string callbackURL, std::function<void()> before) {
        return [this, loc, callbackURL, before] {
            auto o = await<RepoStoreSigninResponse>([&](auto d) {
                // Order matters: the sign-in opens its page, `before` then changes the store while
                // the page is open, and only after that does the callback arrive.
                api.userSigninForSourceLocation(loc, d);
                if (before)
                    before();
                lastPage()->finish(callbackURL);
            });
            return o ? o->record.error : Error();
        };
    };

    const std::string noEndpoint = "http://127.0.0.1:1/no-endpoint/";
    const std::string odd = "http://127.0.0.1:1/odd-endpoint/";
    const std::string gone = "http://127.0.0.1:1/gone/";
    const std::string missing = "http://127.0.0.1:1/missing/";
    const std::string bl = broken.location();
    // `setup` selects the reply the broken provider gives, or asks for a repair after the row.
    // `code` is the HTTP status if the exchange or its body was at fault, and otherwise 0.
    struct Row { std::function<Error()> run; std::string text; long code; std::string setup; };
    // The order counts. The sign-out of the broken source gets a body that is no JSON and so keeps
    // its credentials; the user, information and purchase rows after it rely on them. Package
    // unavailability reports 0 although its reply has status 200.
    std::vector<Row> rows = {
        { endpoint("https://repo.unlicensed.example/"), "Endpoint request failed, source is blacklisted", 0, "" },
        { endpoint(""), "Endpoint request failed, missing source location", 0, "" },
        { endpoint(loc), "Endpoint request failed, communication with the server failed (500)", 500, "" },
        { endpoint(bl), "Endpoint request failed, no endpoint data found", 200, "" },
        { vendor(""), "Vendor info request failed, missing source location", 0, "" },
        { vendor(missing), "Vendor info request failed, source with url:(" + missing + ") can't be found", 0, "" },
        { vendor(bl), "Vendor info request failed, communication with the server failed (500)", 500, "info500" },
        { signin(""), "Signin failed, missing source location", 0, "" },
        { signin(missing), "Signin failed, source with url:(" + missing + ") can't be found", 0, "" },
        { signin(noEndpoint), "Signin failed, source with url:(" + noEndpoint + ") endpoint can't be found", 0, "" },
        { signin(odd), "Signin failed, source with url:(" + odd + ") authentication query unable to be built from endpoint (https://pay example/)", 0, "" },
        { callback("sileo://authentication_success?token=t&payment_secret=", nullptr), "Signin callback failed, unable to parse credentials url:(" + loc + ")", 0, "" },
        { callback("sileo://authentication_success?token=t&payment_secret=s",
              [&] { ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.remove(ZPRSource::className(), Value(loc)); })); }),
            "Signin failed, source with url:(" + loc + ") can't be found", 0, "restore" },
        { signout(""), "Signout failed, missing source location", 0, "" },
        { signout(missing), "Signout failed, source with url:(" + missing + ") can't be found", 0, "" },
        { signout(noEndpoint), "Signout failed, user not signed in to source with url:(" + noEndpoint + ")", 0, "" },
        { signout(bl), "Failed to parse response", 200, "notjson" },
        { user(""), "User info request failed, missing source location", 0, "" },
        { user(missing), "User info request failed, source with url:(" + missing + ") can't be found", 0, "" },
        { user(noEndpoint), "User info request failed, user not signed in to source with url:(" + noEndpoint + ")", 0, "" },
        { user(bl), "User info request failed, communication with the server failed (500)", 500, "500" },
        { user(bl), "User info request failed, unable to parse response", 200, "notjson" },
        { info(""), "Purchase Info request failed, missing identifier", 0, "" },
        { info("nothing"), "Purchase Info request failed, package with identifier:(nothing) can't be found", 0, "" },
        { info("unsigned"), "Purchase Info request failed, user not signed in to source with url:(" + noEndpoint + ")", 0, "" },
        { info("orphan"), "Purchase Info request failed, source with url:(" + gone + ") can't be found", 0, "" },
        { info("broken"), "Communication with the server failed (500)", 500, "500" },
        { info("broken"), "Failed to parse response", 200, "notjson" },
        { info("broken"), "Package is unavailable for an unknown reason", 0, "unavailable" },
        { buy(""), "Purchase request failed, missing identifier", 0, "" },
        { buy("nothing"), "Purchase request failed, package with identifier:(nothing) can't be found", 0, "" },
        { buy("orphan"), "Purchase request failed, source with url:(" + gone + ") can't be found", 0, "" },
        { buy("unsigned"), "Purchase request failed, user not signed in to source with url:(" + noEndpoint + ")", 0, "" },
        { buy("broken"), "Purchase request failed, communication with the server failed (500)", 500, "500" },
        { buy("broken"), "Purchase request failed, unable to parse response", 200, "notjson" },
    };
    for (const auto& row : rows) {
        // A setup without a branch of its own, such as "info500" or an empty one, falls through to
        // the last reply, the 500 page.
        const test::CannedReply reply = row.setup == "500" ? test::CannedReply { 500, "<html>Internal Server Error</html>" }
            : row.setup == "notjson"          ? test::CannedReply { 200, "<html>maintenance</html>" }
            : row.setup == "unavailable"      ? test::CannedReply { 200, R"({"available": false})" }
                                              : test::CannedReply { 500, "<html>Internal Server Error</html>" };
        // All paths get the same reply, because a row asks only one of them and need not say
        // which.
        for (const char* path : { "/pay/info", "/pay/sign_out", "/pay/user_info", "/pay/package/broken/info", "/pay/package/broken/purchase" })
            broken.set(path, reply);
        // Runs only now, after the replies for this row are in place.
        const auto error = row.run();
        ASSERT_TRUE(error) << row.text;
        EXPECT_EQ(error->localizedDescription, row.text);
        EXPECT_EQ(error->code, row.code) << row.text;
        EXPECT_EQ(error->domain, ZPErrorDomain) << row.text;
        // The callback row removed this source from the store. It is added again so that later
        // rows find the store as it was.
        if (row.setup == "restore")
            addSource(loc, provider.endpoint());
    }

    // Failures that have nobody to report to are logged.
    testing::internal::CaptureStderr();
    // No sign-in is waiting at this point, so there is no completion to tell and the failure shows
    // up only in the log.
    api.signinAuthenticationCallBackHandler("sileo://authentication_success?token=t&payment_secret=s");
    broken.set("/pay/sign_out", { 500, "<html>down</html>" });
    auto outcome = await<RepoStoreSignoutResponse>([&](auto d) { api.userSignoutForSourceLocation(bl, d); });
    // Ends the capture. Both messages must have been written by now, which waiting for the
    // sign-out ensures.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Signin callback failed, session location not set"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to sign out of source (" + bl + ") with error: (status: 500)"), std::string::npos) << log;
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->failed);
    // The failure is reported without an error: an error page with status 500 leaves only the log
    // entry, whereas the status 200 page in the table gave "Failed to parse response". Callers
    // have to cope with `failed` and no error.
    EXPECT_FALSE(outcome->record.error);

    // Without an endpoint the joined address is no URL: a transport failure, never a crash.
    auto vendorOutcome = await<RepoStoreVendorInfoResponse>([&](auto d) { api.vendorInfoForSourceLocation(noEndpoint, d); });
    ASSERT_TRUE(vendorOutcome);
    EXPECT_TRUE(vendorOutcome->failed);
    ASSERT_TRUE(vendorOutcome->record.error);
    // The domain tells where the failure arose: here it comes from URL loading, while the errors
    // in the table carry the client's own domain.
    EXPECT_EQ(vendorOutcome->record.error->domain, NSURLErrorDomain);
}
