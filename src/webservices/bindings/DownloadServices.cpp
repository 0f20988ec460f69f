/*
 * Finds out whether a paid package may be downloaded, and from which address, by asking the
 * payment provider in two steps. authoriseDownload needs a stored token for the source; it first
 * posts to the package's info path and, when the answer says purchased and available, posts to
 * authorize_download for the address. Both steps go through post, which hands its handler either a
 * parsed object or a failed Authorisation, not both. Each path through authoriseDownload ends in a
 * call of completion with an Outcome. installPackageDownloadServices hands this function and the
 * exclusion test to the engine.
 */
#include "webservices/bindings/DownloadServices.h"

#include "engine/tasks/ZPPackageDownloadTask.h"
#include "framework/ZPPlatform.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/net/URLSession.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

namespace tessaline {

namespace {

using Authorisation = ZPPackageDownloadServices::Authorisation;
using Outcome = Authorisation::Outcome;

// The default code marks an answer that came but could not be used; transport errors and a bad
// address pass their own code instead, so the cases stay distinguishable.
Authorisation failure(std::string text, long code = NSURLErrorBadServerResponse)
{
    Authorisation answer;
    answer.outcome = Outcome::Failed;
    answer.error = ZPError::make(code, std::move(text));
    return answer;
}

// POSTs the JSON body to the endpoint's path (joined by the payment client, the identifier
// percent-encoded) and hands on the parsed object, or a failure.
void post(const std::string& endpoint, const std::string& path, const Dictionary& body,
    std::function<void(std::optional<Value> object, std::optional<Authorisation> failed)> handler)
{
    auto url = ZPRepoStoreAPI::_string(endpoint, path);
    if (!url) {
        // This call happens before post returns, while the other results come later from the
        // session's callback; a handler must work in both cases.
        handler(std::nullopt, failure("The payment endpoint " + endpoint + " gives no address for " + path, NSURLErrorBadURL));
        return;
    }
    URLRequest request(*url);
    request.httpMethod = "POST";
    request.setValue("application/json", "Accept");
    request.setValue("application/json", "Content-Type");
    request.httpBody = Json::serialize(Value(body));
    // The length is taken from the serialised bytes, so the body has to be set first; taken
    // earlier it would not match what is sent.
    request.setValue(std::to_string(request.httpBody.size()), "Content-Length");
    auto session = URLSession::sessionWithConfiguration(noCacheConfigureation());
    const std::string address = *url;
    session->dataTaskWithRequest(std::move(request), [handler, address](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        if (error) {
            ZPLog("*** Error: package info request failed for (%s). ERR %s", address.c_str(), error->localizedDescription.c_str());
            return handler(std::nullopt, failure(error->localizedDescription, error->code));
        }
        if (data.empty()) {
            ZPLog("*** Error: package info request failed for (%s). ERR no data recieved", address.c_str());
            return handler(std::nullopt, failure("The payment provider sent no answer."));
        }
        auto object = Json::parse(data);
        if (!object || !object->isDictionary()) {
            ZPLog("*** Error: package info request failed for (%s). ERR failed to parse data", address.c_str());
            // The status is used for this text alone. An answer with status 400 whose body is a
            // JSON object still goes to the handler, which lets the provider's own error text be
            // read there.
            const long status = response ? response->statusCode : 0;
            return handler(std::nullopt, failure("The payment provider's answer could not be read (" + std::to_string(status) + ")."));
        }
        handler(std::move(object), std::nullopt);
    })->resume();
}

void authoriseDownload(const ZPPackageDownloadServices::AuthorisationRequest& request, std::function<void(Authorisation)> completion)
{
    auto& client = ZPRepoStoreAPI::sharedRepoStore();
    const auto token = client.storedTokenForSourceLocation(request.sourceLocation);
    if (!token || token->empty()) {
        completion(Authorisation { Outcome::NeedsLogin, {}, std::nullopt });
        return;
    }
    const std::string udid = ZPPlatform::deviceUDID().value_or("");
    const std::string device = ZPPlatform::deviceModelID();
    const std::string package = "package/" + ZPRepoStoreAPI::percentEncoded(request.identifier);

    // The lambda copies what the second step needs, since request is a reference that may be gone
    // when the info answer arrives.
    post(request.endpoint, package + "/info", Dictionary { { "token", *token }, { "udid", udid }, { "device", device } },
        [request, token = *token, udid, device, package, completion](std::optional<Value> info, std::optional<Authorisation> failed) {
            if (failed)
                return completion(*failed);
            ZPLog("Package available: %d price: %s purchased: %d error: %s", (*info)["available"].boolValue(),
                Json::serialize((*info)["price"]).c_str(), (*info)["purchased"].boolValue(), Json::serialize((*info)["error"]).c_str());
            // Both flags have to be true: purchased with available false also ends as
            // NeedsPurchase, and no download address is asked for.
            if (!(*info)["purchased"].boolValue() || !(*info)["available"].boolValue())
                return completion(Authorisation { Outcome::NeedsPurchase, {}, std::nullopt });

            Dictionary body { { "token", token }, { "udid", udid }, { "device", device }, { "version", request.version }, { "repo", request.sourceLocation } };
            post(request.endpoint, package + "/authorize_download", body, [completion](std::optional<Value> answer, std::optional<Authorisation> failed) {
                if (failed)
                    return completion(*failed);
                const std::string* url = (*answer)["url"].string();
                if (!url || url->empty()) {
                    // Without an address the provider's error entry, when it is text, becomes the
                    // message of the failure; otherwise the fixed sentence does.
                    const std::string* message = (*answer)["error"].string();
                    return completion(failure(message ? *message : "The payment provider gave no download address."));
                }
                completion(Authorisation { Outcome::Authorised, *url, std::nullopt });
            });
        });
}

} // namespace

void installPackageDownloadServices()
{
    ZPPackageDownloadServices services;
    services.isExcludedFromPayment = [](const std::string& location) { return ZPRepoStoreAPI::sourceWithLoacationIsBlacklisted(location); };
    services.authoriseDownload = authoriseDownload;
    ZPPackageDownloadServices::setServices(std::move(services));
}

} // namespace tessaline
