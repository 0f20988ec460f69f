/*
 * Handles sign-in, sign-out, package lookup and purchase with a source's payment provider. A
 * request checks what it needs locally, fills a record from the JSON answer and passes it to a
 * completion as (failed, record). Tokens and payment secrets are kept in the keychain under the
 * source's location. A sign-in or a purchase to be confirmed waits in m_signin or m_purchase while
 * a web page is open; a session number ties the page to its entry, and m_mutex guards this state.
 * A confirmed purchase is looked up again before it is reported as bought.
 */
#include "webservices/payment/ZPRepoStoreAPI.h"

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "framework/ZPPlatform.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/WebAuthentication.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URLSession.h"
#include "platform/store/ObjectStore.h"
#include "webservices/keychain/ZPKeychainBindings.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tessaline {

namespace {

// openPage gives this scheme to the web sheet and handleSessionEnd accepts no other. It must be
// lower case, because parseURL lowers the scheme it is compared with.
constexpr const char* kCallbackScheme = "sileo";
// Whole locations, compared character by character, the final "/" included.
constexpr const char* kRefusedLocations[] = { "https://repo.unlicensed.example/" };

// The attribute lets the compiler check the arguments against a literal format, counting
// parameters from 1.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf uses up the list it is given, so measuring works on a copy and the
    // original is left for writing.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // "status: %ld" with 404 measures 11, so the text has 11 characters and the second call is
    // told 12, one more for the final zero that std::string already has room for. A negative
    // length, an encoding failure, gives an empty text.
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    return text;
}

ZPError makeError(long code, std::string text) { return ZPError::make(code, std::move(text)); }

// Compared by hand rather than with isspace, so the locale plays no part and a negative char needs
// no cast.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// A URL as this client accepts one: a scheme, then characters that need no escaping.
struct ParsedURL {
    // Lower case, whatever the input used.
    std::string scheme;
    // Without user part and port, in the letter case of the input; empty when no "//" follows the
    // scheme. An IPv6 address keeps its brackets.
    std::string host;
    // Still percent-encoded and without the "?"; queryItems decodes it.
    std::string query;
};

std::optional<ParsedURL> parseURL(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // Blanks, control characters and bytes outside ASCII must arrive percent-encoded. Going
    // through unsigned char makes UTF-8 bytes compare as 0x80 and above instead of as negative
    // numbers.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
            return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    ParsedURL url;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        url.scheme += char(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string rest = text.substr(colon + 1);
    const auto fragment = rest.find('#');
    if (fragment != std::string::npos)
        rest.resize(fragment);
    const auto question = rest.find('?');
    if (question != std::string::npos) {
        url.query = rest.substr(question + 1);
        rest.resize(question);
    }
    if (rest.rfind("//", 0) == 0) {
        std::string authority = rest.substr(2, rest.find('/', 2) == std::string::npos ? std::string::npos : rest.find('/', 2) - 2);
        if (const auto at = authority.rfind('@'); at != std::string::npos)
            authority = authority.substr(at + 1);
        // An IPv6 address has colons of its own, so the cut at the port in the other branch would
        // break it: "[::1]:80" must give "[::1]". A bracket that is never closed refuses the whole
        // URL.
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string::npos)
                return std::nullopt;
            url.host = authority.substr(0, close + 1);
        } else {
            url.host = authority.substr(0, authority.find(':'));
        }
    }
    return url;
}

// "a=1&b&a=2" gives a = "2" and b = "": the last of two equal names wins and a name without "="
// has an empty value. Splitting comes before decoding, so an encoded "&" stays inside its value.
std::map<std::string, std::string> queryItems(const std::string& query)
{
    std::map<std::string, std::string> items;
    size_t start = 0;
    // start may equal the size, after a final "&" or for an empty query. substr then gives an
    // empty item, which is skipped, and start moves past the end.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            // Only the first "=" splits, so a value such as "ab==" stays whole.
            const auto equals = item.find('=');
            const std::string name = percentDecoded(item.substr(0, equals));
            items[name] = equals == std::string::npos ? std::string() : percentDecoded(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return items;
}

std::shared_ptr<ObjectStore> store() { return ObjectStore::defaultStore(); }

// A database that cannot be had looks the same as a record that is not there, so callers have one
// failure to report.
std::optional<ZPRSource> sourceWithLocation(const std::string& location)
{
    auto database = store();
    return database ? database->objectForPrimaryKey<ZPRSource>(Value(location)) : std::nullopt;
}

std::optional<ZPRPackage> packageWithIdentifier(const std::string& identifier)
{
    auto database = store();
    return database ? database->objectForPrimaryKey<ZPRPackage>(Value(identifier)) : std::nullopt;
}

// An unknown identifier becomes an empty text; the requests still carry their "udid" member.
std::string deviceUDID() { return ZPPlatform::deviceUDID().value_or(""); }

void logError(const ZPError& error) { ZPLog("ERROR: %s", error.localizedDescription.c_str()); }

// An HTTP exchange as the completions read it.
struct Answer {
    std::string data;
    std::optional<HTTPURLResponse> response;
    std::optional<ZPError> error;

    // 0 stands for no response at all, which transportFailed then counts as a failure.
    long status() const { return response ? response->statusCode : 0; }
    // Only 200 and 304 pass. Any other status fails, 201 or 204 included, even without a transport
    // error.
    bool transportFailed() const { return error || (status() != 200 && status() != 304); }
    // The transport error's text, or the status for the log lines that name either.
    std::string failureText() const { return error ? error->localizedDescription : format("status: %ld", status()); }
    // Nothing for an empty body, broken JSON, or JSON whose outermost value is not an object.
    std::optional<Value> object() const
    {
        auto parsed = Json::parse(data);
        if (!parsed || !parsed->isDictionary())
            return std::nullopt;
        return parsed;
    }
};

using AnswerHandler = std::function<void(Answer)>;

// A provider answers with a few hundred bytes of JSON, and a user waits on the paid button for
// it: a whole exchange gets this many seconds (TESSALINE_PROVIDER_TIME_LIMIT sets another number
// of seconds), and one that moves fewer than kProviderLowSpeed bytes a second for a third of
// that time ends early, however regularly a byte trickles in.
constexpr double kProviderTimeLimit = 45;
constexpr std::int64_t kProviderLowSpeed = 16;

// The whole setting must be a number above 0 and at most 86400, a day. "90" gives 90, while "90s",
// "0", "-5", "inf" and an empty text all fall back to 45.
double providerTimeLimit()
{
    if (const char* setting = std::getenv("TESSALINE_PROVIDER_TIME_LIMIT")) {
        char* end = nullptr;
        const double seconds = std::strtod(setting, &end);
        if (end != setting && *end == '\0' && seconds > 0 && seconds <= 24 * 3600)
            return seconds;
    }
    return kProviderTimeLimit;
}

// Takes the optional that _string returns, so callers need not test it: a missing address arrives
// at the handler as a bad-URL error. Without a body none is set and Content-Length is left out.
void send(std::optional<std::string> url, const std::string& method, const std::optional<Dictionary>& body, AnswerHandler handler)
{
    if (!url || !parseURL(*url)) {
        // An address that is no URL fails like the transport would, off the caller's thread.
        Dispatch::global().async([handler = std::move(handler)] {
            handler(Answer { "", std::nullopt, ZPError::make(NSURLErrorBadURL, "unsupported URL", NSURLErrorDomain) });
        });
        return;
    }
    auto session = URLSession::sessionWithConfiguration(noCacheConfigureation());
    URLRequest request(*url);
    request.httpMethod = method;
    request.setValue("application/json", "Accept");
    request.setValue("application/json", "Content-Type");
    request.maximumResponseLength = 4 << 20; // a JSON answer of a few members
    const double limit = providerTimeLimit();
    request.timeoutIntervalForResource = limit;
    // The default of 45 applies to both limits. A setting of 600 lengthens the whole exchange but
    // leaves this one at 60.
    request.timeoutInterval = std::min(limit, 60.0);
    request.lowSpeedLimit = kProviderLowSpeed;
    // With the default of 45 seconds this is 15 seconds below the low-speed limit.
    request.lowSpeedTime = limit / 3;
    if (body) {
        request.httpBody = Json::serialize(Value(*body));
        request.setValue(std::to_string(request.httpBody.size()), "Content-Length");
    }
    session->dataTaskWithRequest(std::move(request), [handler = std::move(handler), limit](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        // What arrived before a failure is no answer (a time-out may cut it anywhere).
        if (error)
            data.clear();
        // Said in words the alert of the paid button can show as it is.
        if (error && error->code == NSURLErrorTimedOut)
            error = ZPError::make(NSURLErrorTimedOut,
                format("The payment provider did not answer within %g seconds. Try again later.", limit), NSURLErrorDomain);
        handler(Answer { std::move(data), std::move(response), std::move(error) });
    })->resume();
}

// The member "error" as the provider's error, with the HTTP status as its code.
std::optional<ZPError> providerError(const Value& object, long status)
{
    // A null member means that the provider reports no error, whatever the status was.
    const Value& member = object["error"];
    if (member.isNull())
        return std::nullopt;
    // An error inside a successful answer therefore has the code 200.
    return makeError(status, member.stringValue());
}

std::optional<std::string> stringMember(const Value& object, const char* name)
{
    // Keeps "not given" apart from a text that was given but is empty.
    const Value& member = object[name];
    if (member.isNull())
        return std::nullopt;
    return member.stringValue();
}

// Reads an answer's failures the shared way; the JSON object when there is none.
std::optional<Value> readAnswer(const Answer& answer, const std::string& communicationText, const std::string& parseText,
    std::optional<ZPError>& error, bool logParseFailure = true)
{
    // communicationText is used as a printf format with the status as its one argument, so it must
    // hold exactly one %ld. parseText is used as it stands. When nothing is returned, error has
    // been set, and callers pass it on without a further test.
    if (answer.transportFailed()) {
        error = answer.error ? *answer.error : makeError(answer.status(), format(communicationText.c_str(), answer.status()));
        logError(*error);
        return std::nullopt;
    }
    auto object = answer.object();
    if (!object) {
        error = makeError(answer.status(), parseText);
        if (logParseFailure)
            logError(*error);
    }
    return object;
}

} // namespace

ZPRepoStoreAPI& ZPRepoStoreAPI::sharedRepoStore()
{
    // Allocated and never deleted, so answer handlers and page callbacks that hold "this" stay
    // valid even while the process ends.
    static ZPRepoStoreAPI* client = new ZPRepoStoreAPI();
    return *client;
}

bool ZPRepoStoreAPI::isURL(const std::string& string)
{
    if (string.empty() || (string.rfind("http://", 0) != 0 && string.rfind("https://", 0) != 0))
        return false;
    auto url = parseURL(string);
    return url && !url->scheme.empty() && !url->host.empty();
}

bool ZPRepoStoreAPI::sourceWithLoacationIsBlacklisted(const std::string& location)
{
    for (const char* refused : kRefusedLocations)
        if (location == refused)
            return true;
    return false;
}

std::optional<std::string> ZPRepoStoreAPI::_URLFromUnsafeString(const std::string& string)
{
    // Only surrounding blanks are removed, and any scheme may pass. The text is returned as
    // written, not rebuilt from its parsed parts.
    std::string text = trimmed(string);
    if (!parseURL(text))
        return std::nullopt;
    return text;
}

// For addresses out of a provider's answer that are shown or opened: beyond being a URL, they must
// be http or https and name a host.
std::optional<std::string> ZPRepoStoreAPI::_webURLFromUnsafeString(const std::string& string)
{
    auto text = _URLFromUnsafeString(string);
    if (!text || !isURL(*text))
        return std::nullopt;
    return text;
}

std::optional<std::string> ZPRepoStoreAPI::_string(const std::string& endpoint, const std::string& component)
{
    std::string joined = trimmed(endpoint);
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    std::string path = component;
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    joined += path;
    if (!parseURL(joined))
        return std::nullopt;
    return joined;
}

std::string ZPRepoStoreAPI::percentEncoded(const std::string& string)
{
    // The namespace is needed: the bare name would find this method and call it without end.
    return tessaline::percentEncoded(string);
}

// MARK: - Endpoint and vendor

void ZPRepoStoreAPI::endpointForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreEndpointResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::endpointResponse();
    // Captures by reference, so it may only be used before this method returns; the later handlers
    // carry their own copy of the record. The completion then runs at once, on the caller's
    // thread. The other requests below follow the same pattern.
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        completion(true, record);
    };
    if (sourceWithLoacationIsBlacklisted(location))
        return fail(makeError(0, "Endpoint request failed, source is blacklisted"));
    if (location.empty())
        return fail(makeError(0, "Endpoint request failed, missing source location"));

    std::string url = location;
    if (url.back() != '/')
        url += '/';
    url += "payment_endpoint";
    if (!parseURL(url)) {
        // The handler owns a copy of the record and is mutable because it still has to fill in the
        // error.
        Dispatch::global().async([completion, record]() mutable {
            record.error = ZPError::make(NSURLErrorBadURL, "unsupported URL", NSURLErrorDomain);
            logError(*record.error);
            completion(true, record);
        });
        return;
    }
    auto session = URLSession::sessionWithConfiguration(noCacheConfigureation());
    // The check runs beside a source refresh and must end within the refresh's own time;
    // the answer is one address.
    URLRequest request(url);
    request.timeoutInterval = request.timeoutIntervalForResource = 10;
    request.maximumResponseLength = 64 << 10;
    session->dataTaskWithRequest(std::move(request), [completion, record](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) mutable {
        Answer answer { std::move(data), std::move(response), std::move(error) };
        if (answer.transportFailed()) {
            record.error = answer.error ? *answer.error
                                        : makeError(answer.status(), format("Endpoint request failed, communication with the server failed (%ld)", answer.status()));
            logError(*record.error);
            return completion(true, record);
        }
        // Leading blanks are refused; the line end that ends most of these files is not.
        std::string body = answer.data;
        while (!body.empty() && isBlank(body.back()))
            body.pop_back();
        if (!body.empty() && isURL(body)) {
            record.hasEndpoint = true;
            record.endpoint = trimmed(answer.data);
            return completion(false, record);
        }
        record.error = makeError(answer.status(), "Endpoint request failed, no endpoint data found");
        logError(*record.error);
        completion(true, record);
    })->resume();
}

void ZPRepoStoreAPI::vendorInfoForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreVendorInfoResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::vendorInfoResponse();
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        completion(true, record);
    };
    if (location.empty())
        return fail(makeError(0, "Vendor info request failed, missing source location"));
    // The source must already be in the database, because its stored endpoint is the address that
    // is asked.
    auto source = sourceWithLocation(location);
    if (!source)
        return fail(makeError(0, format("Vendor info request failed, source with url:(%s) can't be found", location.c_str())));

    send(_string(source->endpoint.value_or(""), "info"), "GET", std::nullopt, [completion, record](Answer answer) mutable {
        auto object = readAnswer(answer, "Vendor info request failed, communication with the server failed (%ld)", "Failed to parse response", record.error);
        if (!object)
            return completion(true, record);
        // An error named by the provider does not make the request fail: the completion gets false
        // with record.error set, so callers look at both.
        record.error = providerError(*object, answer.status());
        // The banner is optional, and authenticationInfo is filled only when it is an object.
        const Value& banner = (*object)["authentication_banner"];
        if (banner.isDictionary()) {
            auto info = ZPRepoStoreResponseFactory::vendorInfoAuthenticationInfo();
            info.message = stringMember(banner, "message");
            info.buttonTitle = stringMember(banner, "button");
            record.authenticationInfo = info;
        }
        record.name = stringMember(*object, "name");
        record.tagline = stringMember(*object, "description");
        if (auto icon = stringMember(*object, "icon"))
            record.icon = _webURLFromUnsafeString(*icon);
        completion(false, record);
    });
}

// MARK: - Credentials

std::optional<std::string> ZPRepoStoreAPI::storedTokenForSourceLocation(const std::optional<std::string>& location) const
{
    if (!location)
        return std::nullopt;
    return ZPKeychainBindings::sharedKeychainBindings().stringForKey(*location + "_token");
}

std::optional<std::string> ZPRepoStoreAPI::storedSecretForSourceLocation(const std::optional<std::string>& location) const
{
    if (!location)
        return std::nullopt;
    return ZPKeychainBindings::sharedKeychainBindings().stringForKey(*location + "_payment");
}

void ZPRepoStoreAPI::invalidateCredentialsForSourceLocation(const std::string& location)
{
    // Both entries go together, since a purchase needs the token and the secret of the same
    // sign-in.
    auto& keychain = ZPKeychainBindings::sharedKeychainBindings();
    keychain.removeObjectForKey(location + "_token");
    keychain.removeObjectForKey(location + "_payment");
}

// MARK: - Provider pages

std::uint64_t ZPRepoStoreAPI::nextSession()
{
    std::lock_guard lock(m_mutex);
    // Each page or pending entry gets a number above the previous one. The callback handlers
    // refuse 0 as "no session".
    return ++m_lastSession;
}

void ZPRepoStoreAPI::openPage(const std::string& url, std::uint64_t session)
{
    // Only a web page may be shown: a provider's answer must not open local files or other schemes.
    if (!isURL(url)) {
        pageCannotBeShown(session, "the provider's page is not a web address");
        return;
    }
    // The sheet is made and started on the main thread, because callers such as the answer handler
    // of a purchase can be on another one.
    performOnMainThread([this, url, session] {
        // The callback carries the number of its own page, so one that comes late from an older
        // page cannot complete what a newer page was opened for.
        auto page = WebAuthentication::make(url, kCallbackScheme, [this, session](std::optional<std::string> callbackURL) {
            handleSessionEnd(session, callbackURL);
        });
        if (!page) {
            pageCannotBeShown(session, "no web authentication sheet to show the provider's page");
            return;
        }
        std::shared_ptr<WebAuthentication> previous;
        {
            std::lock_guard lock(m_mutex);
            // The new page is stored before the old one is cancelled, and the cancelling waits
            // until the lock is gone: a callback run by cancel() ends in handleSessionEnd, which
            // takes the same mutex.
            previous = std::exchange(m_session, page);
        }
        if (previous)
            previous->cancel();
        if (!page->start()) {
            {
                std::lock_guard lock(m_mutex);
                // The page is forgotten only if it is still the stored one, so a page that has
                // taken its place meanwhile is kept.
                if (m_session == page)
                    m_session.reset();
            }
            pageCannotBeShown(session, "the provider's page cannot be shown");
        }
    });
}

void ZPRepoStoreAPI::pageCannotBeShown(std::uint64_t session, const std::string& reason)
{
    // What waited for the page ends now, with an error its caller shows, instead of never.
    std::optional<PendingSignin> signin;
    std::optional<PendingPurchase> purchase;
    {
        std::lock_guard lock(m_mutex);
        // Taking the entry out under the lock gives its completion to one party only; a callback
        // arriving at the same time finds nothing. The completions run after the lock, because
        // they may start a sign-in or a purchase that needs it.
        if (m_signin && m_signin->session == session)
            signin = std::exchange(m_signin, std::nullopt);
        if (m_purchase && m_purchase->session == session)
            purchase = std::exchange(m_purchase, std::nullopt);
    }
    if (signin) {
        auto record = ZPRepoStoreResponseFactory::signinResponse();
        record.error = makeError(0, format("Signin failed, source with url:(%s): %s", signin->location.c_str(), reason.c_str()));
        logError(*record.error);
        if (signin->completion)
            signin->completion(true, record);
    }
    if (purchase) {
        auto record = ZPRepoStoreResponseFactory::packagePurchaseResponse();
        // The same value that a purchase answer without a status gets, so no real status of the
        // provider is mistaken for it.
        record.status = UINT64_MAX;
        record.error = makeError(0, format("Purchase request failed, package with identifier:(%s): %s", purchase->identifier.c_str(), reason.c_str()));
        logError(*record.error);
        if (purchase->completion)
            purchase->completion(true, record);
    }
    // Pages opened with only an address have no pending entry, so the log is the one place where
    // their failure shows.
    if (!signin && !purchase)
        ZPLog("ERROR: %s", reason.c_str());
}

// The fresh number belongs to no pending entry. If this page ends with a sign-in callback, the
// handler finds nothing waiting, logs that and stores no credentials.
void ZPRepoStoreAPI::performAuthenticationWithURL(const std::string& url) { openPage(url, nextSession()); }

void ZPRepoStoreAPI::performWebAuthenticationWithURL(const std::string& url) { openPage(url, nextSession()); }

void ZPRepoStoreAPI::handleSessionEnd(std::uint64_t session, const std::optional<std::string>& url)
{
    if (!url) {
        // A closed page ends what it was opened for: a later callback must not revive it.
        std::lock_guard lock(m_mutex);
        // The number must match. openPage cancels the previous page after the new entry is stored,
        // and the end of that older page would otherwise wipe out the new sign-in. The completion
        // is dropped without a call, so a caller must not count on hearing about a closed page.
        if (m_signin && m_signin->session == session)
            m_signin.reset();
        if (m_purchase && m_purchase->session == session)
            m_purchase.reset();
        return;
    }
    auto parsed = parseURL(*url);
    // The sheet's result is checked again before its host is used to choose the handler.
    if (!parsed || parsed->scheme != kCallbackScheme)
        return;
    if (parsed->host == "authentication_success")
        signinAuthenticationCallBackHandler(*url, session);
    else if (parsed->host == "payment_completed")
        purchaseCompletedCallbackHandler(session);
}

// MARK: - Sign-in

void ZPRepoStoreAPI::userSigninForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreSigninResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::signinResponse();
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        if (completion)
            completion(true, record);
    };
    if (location.empty())
        return fail(makeError(0, "Signin failed, missing source location"));
    auto source = sourceWithLocation(location);
    if (!source)
        return fail(makeError(0, format("Signin failed, source with url:(%s) can't be found", location.c_str())));
    const std::string endpoint = source->endpoint.value_or("");
    if (endpoint.empty())
        return fail(makeError(0, format("Signin failed, source with url:(%s) endpoint can't be found", location.c_str())));

    // Joined like every other request, so an endpoint without its last "/" still names the
    // provider's page and not a sibling of it.
    const auto url = _string(endpoint, "authenticate?udid=" + percentEncoded(deviceUDID()) + "&model=" + percentEncoded(ZPPlatform::deviceModelID()));
    // _string also refuses a joined address that parseURL does not accept, for instance when the
    // stored endpoint has a blank inside.
    if (!url)
        return fail(makeError(0, format("Signin failed, source with url:(%s) authentication query unable to be built from endpoint (%s)", location.c_str(), endpoint.c_str())));

    const auto session = nextSession();
    {
        std::lock_guard lock(m_mutex);
        // The entry must be in place before openPage, which can fail at once on this thread and
        // then looks for it by its number. The completion is moved away here, so fail must not be
        // used below. There is room for one sign-in: a second one replaces the first.
        m_signin = PendingSignin { location, std::move(completion), session };
    }
    openPage(*url, session);
}

void ZPRepoStoreAPI::signinAuthenticationCallBackHandler(const std::string& url, std::uint64_t session)
{
    std::optional<PendingSignin> pending;
    {
        std::lock_guard lock(m_mutex);
        // Taking the entry out makes the callback work once; a repeated one finds nothing to
        // complete.
        if (session != 0 && m_signin && m_signin->session == session)
            pending = std::exchange(m_signin, std::nullopt);
    }
    auto record = ZPRepoStoreResponseFactory::signinResponse();
    // Without a pending entry there is nobody to tell, so the error is only logged.
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        if (pending && pending->completion)
            pending->completion(true, record);
    };
    if (!pending || pending->location.empty())
        return fail(makeError(0, "Signin callback failed, session location not set"));
    const auto parsed = parseURL(url);
    const auto items = parsed ? queryItems(parsed->query) : std::map<std::string, std::string> {};
    const auto token = items.find("token");
    const auto secret = items.find("payment_secret");
    // Both values are needed, and an empty one counts as missing. The error text names the source
    // and not the callback URL, whose query may carry the credentials.
    if (token == items.end() || token->second.empty() || secret == items.end() || secret->second.empty())
        return fail(makeError(0, format("Signin callback failed, unable to parse credentials url:(%s)", pending->location.c_str())));
    // The source may have been removed while the page was open; nothing is stored for it then.
    if (!sourceWithLocation(pending->location))
        return fail(makeError(0, format("Signin failed, source with url:(%s) can't be found", pending->location.c_str())));

    auto& keychain = ZPKeychainBindings::sharedKeychainBindings();
    // Stored before the completion runs, so that it can already send requests with the new token.
    keychain.setString(token->second, pending->location + "_token");
    keychain.setString(secret->second, pending->location + "_payment");
    if (pending->completion) {
        record.success = true;
        pending->completion(false, record);
    }
}

// MARK: - Sign-out and user information

void ZPRepoStoreAPI::userSignoutForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreSignoutResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::signoutResponse();
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        completion(true, record);
    };
    if (location.empty())
        return fail(makeError(0, "Signout failed, missing source location"));
    auto source = sourceWithLocation(location);
    if (!source)
        return fail(makeError(0, format("Signout failed, source with url:(%s) can't be found", location.c_str())));
    const auto token = storedTokenForSourceLocation(location);
    // With no token there is nothing to end at the provider. It counts as done, with success true
    // and failed false, and the error only explains why no request was sent.
    if (!token || token->empty()) {
        record.success = true;
        record.error = makeError(0, format("Signout failed, user not signed in to source with url:(%s)", location.c_str()));
        logError(*record.error);
        return completion(false, record);
    }

    send(_string(source->endpoint.value_or(""), "sign_out"), "POST", Dictionary { { "token", *token } },
        [this, location, completion, record](Answer answer) mutable {
            // The body is read before the status, unlike in the other requests: any JSON object
            // counts as the provider's answer and removes the stored credentials. A 401 with
            // {"success": false, "error": "expired"} signs out here and reports the error with
            // code 401. When the connection failed, send has emptied the data, so the credentials
            // stay.
            if (auto object = answer.object()) {
                invalidateCredentialsForSourceLocation(location);
                record.success = (*object)["success"].boolValue();
                record.error = providerError(*object, answer.status());
                return completion(false, record);
            }
            if (answer.transportFailed()) {
                ZPLog("Failed to sign out of source (%s) with error: (%s)", location.c_str(), answer.failureText().c_str());
                // Set only for a transport error. After a bad status without JSON it stays empty,
                // and the completion's first argument tells of the failure.
                record.error = answer.error;
                record.success = false;
                return completion(true, record);
            }
            record.error = makeError(answer.status(), "Failed to parse response");
            logError(*record.error);
            completion(true, record);
        });
}

void ZPRepoStoreAPI::userInfoForSourceLocation(const std::string& location, RepoStoreCompletion<RepoStoreUserInfoResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::userInfoResponse();
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        completion(true, record);
    };
    if (location.empty())
        return fail(makeError(0, "User info request failed, missing source location"));
    auto source = sourceWithLocation(location);
    if (!source)
        return fail(makeError(0, format("User info request failed, source with url:(%s) can't be found", location.c_str())));
    // Checked before anything is sent, because the token is what tells the provider whose
    // information to return.
    const auto token = storedTokenForSourceLocation(location);
    if (!token || token->empty())
        return fail(makeError(0, format("User info request failed, user not signed in to source with url:(%s)", location.c_str())));

    Dictionary body { { "token", *token }, { "udid", deviceUDID() }, { "device", ZPPlatform::deviceModelID() } };
    send(_string(source->endpoint.value_or(""), "user_info"), "POST", body, [completion, record](Answer answer) mutable {
        auto object = readAnswer(answer, "User info request failed, communication with the server failed (%ld)",
            "User info request failed, unable to parse response", record.error);
        if (!object)
            return completion(true, record);
        // The flag is only handed on. The stored credentials stay until the caller invalidates
        // them or signs out.
        record.invalidate = (*object)["invalidate"].boolValue();
        record.error = providerError(*object, answer.status());
        const Value& user = (*object)["user"];
        if (user.isDictionary()) {
            record.name = stringMember(user, "name");
            record.email = stringMember(user, "email");
        }
        // Entries that are not texts are skipped, and a missing or different "items" leaves the
        // purchases as the factory made them.
        if (const auto* items = (*object)["items"].array())
            for (const auto& item : *items)
                if (item.isString())
                    record.purchases.push_back(*item.string());
        completion(false, record);
    });
}

// MARK: - Package information and purchase

void ZPRepoStoreAPI::purchaseInfoForPackageWithIdentifier(const std::string& identifier, RepoStoreCompletion<RepoStorePackageInfoResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::packageInfoResponse();
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        completion(true, record);
    };
    if (identifier.empty())
        return fail(makeError(0, "Purchase Info request failed, missing identifier"));
    auto package = packageWithIdentifier(identifier);
    if (!package)
        return fail(makeError(0, format("Purchase Info request failed, package with identifier:(%s) can't be found", identifier.c_str())));
    // The package leads to its source by location, and the same text is the key for both the token
    // and the source record.
    const std::string location = package->sourceLocation.value_or("");
    const auto token = storedTokenForSourceLocation(location);
    if (!token || token->empty())
        return fail(makeError(0, format("Purchase Info request failed, user not signed in to source with url:(%s)", location.c_str())));
    auto source = sourceWithLocation(location);
    if (!source)
        return fail(makeError(0, format("Purchase Info request failed, source with url:(%s) can't be found", location.c_str())));

    Dictionary body { { "token", *token }, { "udid", deviceUDID() }, { "device", ZPPlatform::deviceModelID() } };
    // The identifier is encoded because it becomes part of the path; a blank in it would otherwise
    // make _string refuse the address.
    send(_string(source->endpoint.value_or(""), "package/" + percentEncoded(package->identifier) + "/info"), "POST", body,
        [identifier, completion, record](Answer answer) mutable {
            if (answer.transportFailed()) {
                ZPLog("Paid package check failed for (%s) with error: (%s)", identifier.c_str(), answer.failureText().c_str());
                record.error = answer.error ? *answer.error : makeError(answer.status(), format("Communication with the server failed (%ld)", answer.status()));
                return completion(true, record);
            }
            auto object = answer.object();
            if (!object) {
                record.error = makeError(answer.status(), "Failed to parse response");
                return completion(true, record);
            }
            // From here on a failure is the provider's own verdict, so callers can tell "not
            // available" from "could not be asked".
            record.answered = true;
            record.invalidate = (*object)["invalidate"].boolValue();
            record.available = (*object)["available"].boolValue();
            record.error = providerError(*object, answer.status());
            // Purchased and price are read only for an available package. A provider error may
            // come with it and is then passed on in the record while failed is false.
            if (record.available) {
                record.purchased = (*object)["purchased"].boolValue();
                record.price = (*object)["price"];
                return completion(false, record);
            }
            const Value& message = (*object)["error"];
            // Replaces what providerError set: the code becomes 0 instead of the HTTP status, and
            // there is a text even when the provider gave no reason.
            record.error = makeError(0, message.isNull() ? "Package is unavailable for an unknown reason" : message.stringValue());
            if (const auto* recovery = (*object)["recovery_url"].string())
                record.recovery_url = _webURLFromUnsafeString(*recovery);
            completion(true, record);
        });
}

void ZPRepoStoreAPI::purchasePackageWithIdentifier(const std::string& identifier, RepoStoreCompletion<RepoStorePackagePurchaseResponse> completion)
{
    auto record = ZPRepoStoreResponseFactory::packagePurchaseResponse();
    auto fail = [&](ZPError error) {
        logError(error);
        record.error = std::move(error);
        completion(true, record);
    };
    if (identifier.empty())
        return fail(makeError(0, "Purchase request failed, missing identifier"));
    auto package = packageWithIdentifier(identifier);
    if (!package)
        return fail(makeError(0, format("Purchase request failed, package with identifier:(%s) can't be found", identifier.c_str())));
    const std::string location = package->sourceLocation.value_or("");
    auto source = sourceWithLocation(location);
    if (!source)
        return fail(makeError(0, format("Purchase request failed, source with url:(%s) can't be found", location.c_str())));
    const auto token = storedTokenForSourceLocation(location);
    const auto secret = storedSecretForSourceLocation(location);
    // A purchase needs the secret besides the token, while the package lookup above does with the
    // token alone.
    if (!token || token->empty() || !secret || secret->empty())
        return fail(makeError(0, format("Purchase request failed, user not signed in to source with url:(%s)", location.c_str())));

    Dictionary body { { "token", *token }, { "payment_secret", *secret }, { "udid", deviceUDID() }, { "device", ZPPlatform::deviceModelID() } };
    send(_string(source->endpoint.value_or(""), "package/" + percentEncoded(package->identifier) + "/purchase"), "POST", body,
        [this, identifier, completion, record](Answer answer) mutable {
            if (answer.transportFailed()) {
                ZPLog("Purchase check failed for (%s) with error: (%s)", identifier.c_str(), answer.failureText().c_str());
                record.error = answer.error ? *answer.error
                                            : makeError(answer.status(), format("Purchase request failed, communication with the server failed (%ld)", answer.status()));
                return completion(true, record);
            }
            auto object = answer.object();
            if (!object) {
                record.error = makeError(answer.status(), "Purchase request failed, unable to parse response");
                logError(*record.error);
                return completion(true, record);
            }
            record.invalidate = (*object)["invalidate"].boolValue();
            const Value& status = (*object)["status"];
            // A missing status must not read as 0, which could be a real answer, so it becomes the
            // largest value. A status of -1 turns into the same number.
            record.status = status.isNull() ? UINT64_MAX : std::uint64_t(status.integerValue());
            record.error = providerError(*object, answer.status());
            // Only 1 asks for a confirmation on a page. Every other value is final and is passed
            // on with failed false, even the UINT64_MAX of a missing status, so the caller has to
            // read the status.
            if (record.status != 1)
                return completion(false, record);

            const auto page = stringMember(*object, "url");
            const auto url = page ? _webURLFromUnsafeString(*page) : std::nullopt;
            if (!url) {
                // Nothing could ever confirm this purchase: it ends here rather than never.
                record.error = makeError(0, format("Purchase request failed, the provider asked for a confirmation without a web page to show for (%s)", identifier.c_str()));
                record.status = UINT64_MAX; // failed: not a confirmation the caller could act on
                logError(*record.error);
                return completion(true, record);
            }
            record.url = url;
            // The completion does not run yet. It waits with the entry until the page confirms the
            // purchase or cannot be shown.
            const auto session = nextSession();
            {
                std::lock_guard lock(m_mutex);
                // As with a sign-in, the entry comes before openPage so that a page that fails at
                // once can end it. A second purchase takes the place of one still waiting.
                m_purchase = PendingPurchase { identifier, completion, session };
            }
            openPage(*url, session);
        });
}

void ZPRepoStoreAPI::purchaseCompletedCallbackHandler(std::uint64_t session)
{
    std::optional<PendingPurchase> pending;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock, so a second confirmation from the same page starts no second
        // lookup.
        if (session != 0 && m_purchase && m_purchase->session == session)
            pending = std::exchange(m_purchase, std::nullopt);
    }
    if (!pending) {
        ZPLog("ERROR: %s", "a payment confirmation arrived without a purchase waiting for it");
        return;
    }
    // Called after the lock is released, since the lookup may fail at once and run the completion
    // on this thread.
    finishConfirmedPurchase(pending->identifier, std::move(pending->completion));
}

void ZPRepoStoreAPI::finishConfirmedPurchase(const std::string& identifier, RepoStoreCompletion<RepoStorePackagePurchaseResponse> completion)
{
    // The page's word alone proves nothing: the provider itself must now list the package as bought.
    purchaseInfoForPackageWithIdentifier(identifier, [identifier, completion](bool failed, RepoStorePackageInfoResponse info) {
        auto record = ZPRepoStoreResponseFactory::packagePurchaseResponse();
        // Carried over even when the lookup failed, so the caller still learns that the provider
        // rejects the stored credentials.
        record.invalidate = info.invalidate;
        // There are three ways out: bought, a failed lookup that brings its own error, and a
        // lookup that worked but says not purchased, which gets the text below.
        if (!failed && info.purchased)
            return completion(false, record);
        record.error = failed && info.error ? *info.error
                                            : makeError(0, format("Purchase request failed, the provider did not confirm the purchase of (%s)", identifier.c_str()));
        logError(*record.error);
        completion(true, record);
    });
}

} // namespace tessaline
