/*
 * Builds addresses and encoded fields for the maker's service, sends the requests, and turns raw
 * answers into values its clients can use. get and post resolve the origin anew for each request
 * and hand the transport's outcome unchanged to the caller's completion. That completion then
 * passes the body through json or serviceWords, which refuse answers outside 2xx, and picks
 * members out with text and webAddress. Nothing is cached here between calls.
 */
#include "webservices/maker/ZPMakerService.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/net/PercentEncoding.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <cstdlib>

namespace tessaline::maker {

namespace {
constexpr const char* defaultOrigin = "https://api.quorvan.me";

// Strips every trailing slash, so "host//" becomes "host" and address can add its own leading "/"
// without doubling it.
std::string withoutTrailingSlash(std::string origin)
{
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}
} // namespace

std::string serviceOrigin()
{
    // A variable that is set but empty counts as unset and falls through to the preference, which
    // is treated the same way before the default applies.
    if (const char* environment = std::getenv("TESSALINE_SERVICE_ORIGIN"); environment && *environment)
        return withoutTrailingSlash(environment);
    const Value preference = TessalinePersistentPreferences::sharedInstance().objectForKey("TessalineServiceOrigin");
    if (preference.string() && !preference.string()->empty())
        return withoutTrailingSlash(*preference.string());
    return defaultOrigin;
}

std::string address(const std::string& path)
{
    return serviceOrigin() + "/tessalineapi/" + path;
}

// Splits the text at spaces, encodes the pieces and joins them with the blank as given. The blank
// must not pass through the encoder, or "%20" would come out as "%2520". With "+" as the blank, "a
// b" becomes "a+b", while a plus sign in the text becomes "%2B", so the two stay distinct.
std::string encoded(const std::string& text, const std::string& blank)
{
    // One encoder for the whole code base; only the blank differs between operations.
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        out += percentEncoded(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            return out;
        out += blank;
        // After a final space, start equals the text's length. substr accepts that position and
        // gives an empty piece, so "a " ends as "a%20" and the loop returns.
        start = space + 1;
    }
}

std::string joinedFields(const Fields& fields, const std::string& blank)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        // Every field adds at least its "=", so out is empty only before the first one and no
        // separator goes missing, even when a name and value are both empty.
        if (!out.empty())
            out += '&';
        out += encoded(name, blank) + "=" + encoded(value, blank);
    }
    return out;
}

void get(const std::string& path, const std::string& query, Completion completion, Limits limits)
{
    URLRequest request(address(path) + (query.empty() ? "" : "?" + query));
    request.httpMethod = "GET";
    request.maximumResponseLength = limits.maximumBytes;
    request.timeoutIntervalForResource = limits.maximumSeconds;
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
    session->dataTaskWithRequest(std::move(request), std::move(completion))->resume();
}

void post(const std::string& path, const std::string& body, Completion completion, Limits limits)
{
    URLRequest request(address(path));
    request.httpMethod = "POST";
    request.maximumResponseLength = limits.maximumBytes;
    request.timeoutIntervalForResource = limits.maximumSeconds;
    // Counts the bytes of the already encoded body, so it must be taken from the same string that
    // is sent.
    request.setValue(std::to_string(body.size()), "Content-Length");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.httpBody = body;
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    session->dataTaskWithRequest(std::move(request), std::move(completion))->resume();
}

// False without a response as well as for redirects and errors: 299 passes, 300 does not.
bool succeeded(const std::optional<HTTPURLResponse>& response)
{
    return response && response->statusCode >= 200 && response->statusCode < 300;
}

// Does not see the transport error, so callers test that first. A missing response is logged as
// status 0.
std::optional<std::string> serviceWords(const std::string& body, const std::optional<HTTPURLResponse>& response)
{
    if (!succeeded(response)) {
        ZPLog("Error : the service answered with HTTP status %ld", response ? response->statusCode : 0L);
        return std::nullopt;
    }
    // Leading white space is skipped only for this test, so "\n<html>" is refused, while "Rated <
    // 5" passes because its first character is not markup. An accepted body is returned untrimmed,
    // and an empty one counts as words.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && body[first] == '<') {
        ZPLog("Error : %s", "the answer is a web page, not the service's");
        return std::nullopt;
    }
    return body;
}

std::optional<Value> json(const std::string& body, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error)
{
    // The transport error comes first because it explains the failure better than the missing
    // status that may go with it.
    if (error) {
        ZPLog("Error : %s", error->localizedDescription.c_str());
        return std::nullopt;
    }
    if (!succeeded(response)) {
        ZPLog("Error : the service answered with HTTP status %ld", response ? response->statusCode : 0L);
        return std::nullopt;
    }
    auto parsed = Json::parse(body);
    if (!parsed) {
        ZPLog("Error : %s", "the answer is not JSON");
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::string> text(const Value& object, const std::string& key)
{
    const Value& member = object[key];
    if (member.isString())
        return *member.string();
    // The service's numbers are accepted as text, so an id of 42 reads the same as "42".
    if (member.isInteger() || member.isReal())
        return member.stringValue();
    return std::nullopt;
}

std::optional<std::string> webAddress(const Value& object, const std::string& key)
{
    // A refused address looks the same to the caller as an absent one.
    auto address = text(object, key);
    if (!address || !ZPRepoStoreAPI::isURL(*address))
        return std::nullopt;
    return address;
}

} // namespace tessaline::maker
