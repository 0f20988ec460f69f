#pragma once
// The client of the payment providers of commercial sources: endpoint discovery, vendor
// information, sign-in through the provider's page, sign-out, user information, package
// information and purchase, and the class operations that keep the database in step (store
// sessions, purchased flags, endpoints). Completions get (failed, record): `failed` is false
// when the exchange itself worked, even when the record carries the provider's error.

#include "database/model/ZPRSource.h"
#include "platform/Value.h"
#include "platform/ZPError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class WebAuthentication;

struct RepoStoreEndpointResponse {
    bool hasEndpoint = false;
    std::optional<std::string> endpoint;
    std::optional<ZPError> error;
};

struct RepoStoreVendorInfoAuthenticationInfo {
    std::optional<std::string> message;
    std::optional<std::string> buttonTitle;
};

struct RepoStoreVendorInfoResponse {
    std::optional<std::string> name;
    std::optional<std::string> tagline;
    std::optional<std::string> icon;
    std::optional<RepoStoreVendorInfoAuthenticationInfo> authenticationInfo;
    std::optional<ZPError> error;
};

struct RepoStorePackageInfoResponse {
    bool purchased = false;
    bool available = false;
    bool invalidate = false;
    // The provider answered with its object: a package it reports as unavailable also comes
    // back as a failure, with this set.
    bool answered = false;
    Value price; // the member as the provider sent it
    std::optional<ZPError> error;
    std::optional<std::string> recovery_url;
};

struct RepoStorePackagePurchaseResponse {
    bool invalidate = false;
    std::uint64_t status = 0;
    std::optional<std::string> url;
    std::optional<ZPError> error;
};

struct RepoStoreSigninResponse {
    bool success = false;
    std::optional<ZPError> error;
};

struct RepoStoreSignoutResponse {
    bool success = false;
    std::optional<ZPError> error;
};

struct RepoStoreUserInfoResponse {
    bool invalidate = false;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::vector<std::string> purchases;
    std::optional<ZPError> error;
};

struct ZPRepoStoreResponseFactory {
    static RepoStoreEndpointResponse endpointResponse() { return {}; }
    static RepoStoreVendorInfoAuthenticationInfo vendorInfoAuthenticationInfo() { return {}; }
    static RepoStoreVendorInfoResponse vendorInfoResponse() { return {}; }
    static RepoStorePackageInfoResponse packageInfoResponse() { return {}; }
    static RepoStorePackagePurchaseResponse packagePurchaseResponse() { return {}; }
    static RepoStoreSigninResponse signinResponse() { return {}; }
    static RepoStoreSignoutResponse signoutResponse() { return {}; }
    static RepoStoreUserInfoResponse userInfoResponse() { return {}; }
};

template<typename Record> using RepoStoreCompletion = std::function<void(bool failed, Record record)>;
using RepoStoreBoolCompletion = std::function<void(bool)>;

class ZPRepoStoreAPI {
public:
    static ZPRepoStoreAPI& sharedRepoStore();

    void endpointForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreEndpointResponse> completion);
    void vendorInfoForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreVendorInfoResponse> completion);

    // Completes when the provider's page hands back the credentials; a closed page never completes.
    void userSigninForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreSigninResponse> completion);
    void userSignoutForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreSignoutResponse> completion);
    void userInfoForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreUserInfoResponse> completion);
    void purchaseInfoForPackageWithIdentifier(const std::string& identifier, RepoStoreCompletion<RepoStorePackageInfoResponse> completion);
    // A purchase that needs confirmation completes after the provider's page reports it and
    // the provider's package information confirms it.
    void purchasePackageWithIdentifier(const std::string& identifier, RepoStoreCompletion<RepoStorePackagePurchaseResponse> completion);

    // Callback URLs ("sileo://authentication_success?...", "sileo://payment_completed").
    // Credentials and confirmations are taken only from the page this client opened for a
    // pending request, once: `session` is the identifier that page was opened with. A URL the
    // application was asked to open from elsewhere (session 0) is refused, so another app
    // can neither plant credentials nor confirm a purchase.
    void signinAuthenticationCallBackHandler(const std::string& url, std::uint64_t session = 0);
    void purchaseCompletedCallbackHandler(std::uint64_t session = 0);

    // Show a provider page in the web authentication sheet (on the main thread).
    void performAuthenticationWithURL(const std::string& url);
    void performWebAuthenticationWithURL(const std::string& url);

    void invalidateCredentialsForSourceLocation(const std::string& location);
    std::optional<std::string> storedTokenForSourceLocation(const std::optional<std::string>& location) const;
    std::optional<std::string> storedSecretForSourceLocation(const std::optional<std::string>& location) const;

    // Helpers shared by the requests (public for the download task and for tests).
    static bool isURL(const std::string& string);
    static bool sourceWithLoacationIsBlacklisted(const std::string& location);
    // The endpoint and the path with exactly one "/" between them; nothing when that is no URL.
    static std::optional<std::string> _string(const std::string& endpoint, const std::string& byAppendingComponent);
    static std::optional<std::string> _URLFromUnsafeString(const std::string& string);
    // The same, for an address that a web page or a download will open: http or https only.
    static std::optional<std::string> _webURLFromUnsafeString(const std::string& string);
    // Letters, digits and "-._~" stay; every other byte becomes %XX.
    static std::string percentEncoded(const std::string& string);

    // Store sessions and purchased packages.
    static void loginToSource(const std::string& location, RepoStoreBoolCompletion completion = nullptr);
    static void logoutOfSource(const std::string& location, RepoStoreBoolCompletion completion = nullptr);
    static bool userIsAuthenticatedForStoreLocation(const std::string& location);
    static void updadatePurchasedPackagesForSource(const std::string& location);
    static void updatePurchasesForSourceWithLocation(const std::string& location, const RepoStoreUserInfoResponse& userInfo,
        RepoStoreBoolCompletion completion = nullptr);
    static void updateEndpointForSourceLocation(const std::string& location, RepoStoreBoolCompletion completion = nullptr);
    // With no sources the completion gets false at once.
    static void refreshEndpontsForAllSourcesWithCompletion(RepoStoreBoolCompletion completion = nullptr);

private:
    ZPRepoStoreAPI() = default;
    void handleSessionEnd(std::uint64_t session, const std::optional<std::string>& url);
    // Opens the page under the session identifier its callbacks are matched with.
    void openPage(const std::string& url, std::uint64_t session);
    // Ends the sign-in or purchase that waited for a page which cannot be shown.
    void pageCannotBeShown(std::uint64_t session, const std::string& reason);
    std::uint64_t nextSession();
    void finishConfirmedPurchase(const std::string& identifier, RepoStoreCompletion<RepoStorePackagePurchaseResponse> completion);

    struct PendingSignin {
        std::string location;
        RepoStoreCompletion<RepoStoreSigninResponse> completion;
        std::uint64_t session = 0;
    };
    struct PendingPurchase {
        std::string identifier;
        RepoStoreCompletion<RepoStorePackagePurchaseResponse> completion;
        std::uint64_t session = 0;
    };

    // Reached from the main thread, the URL sessions' queues and the page's completion.
    mutable std::mutex m_mutex;
    std::optional<PendingSignin> m_signin;
    std::optional<PendingPurchase> m_purchase;
    std::shared_ptr<WebAuthentication> m_session;
    std::uint64_t m_lastSession = 0;
};

} // namespace tessaline
