/*
 * Fills ZPSourceRefreshServices with four lambdas that forward the refresh's calls to the payment
 * client, the repository directory and the keychain, and installs the filled set in one step at
 * the end.
 */
#include "webservices/bindings/SourceRefreshServices.h"

#include "engine/refresh/ZPSourceRefreshServices.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/maker/ZPDirectories.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

namespace tessaline {

void installSourceRefreshServices()
{
    ZPSourceRefreshServices services;
    services.endpointForSourceLocation = [](const std::string& location, std::function<void(ZPSourceRefreshServices::EndpointAnswer)> completion) {
        ZPRepoStoreAPI::sharedRepoStore().endpointForSourceLocation(location, [completion](bool failed, RepoStoreEndpointResponse response) {
            ZPSourceRefreshServices::EndpointAnswer answer;
            answer.failed = failed;
            answer.hasEndpoint = response.hasEndpoint;
            answer.endpoint = response.endpoint;
            completion(std::move(answer));
        });
    };
    services.addRepository = [](const std::string& location) { ZPSearchRepositories::instance().addRepository(location); };
    services.updatePurchasedPackagesForSource = [](const std::string& location) { ZPRepoStoreAPI::updadatePurchasedPackagesForSource(location); };
    services.hasTokenForSource = [](const std::string& location) {
        // Only the presence of a string under location plus "_token" is tested, not its text; a
        // token the keychain refused in this process still counts, since stringForKey falls back
        // to the buffer.
        return ZPKeychainBindings::sharedKeychainBindings().stringForKey(location + "_token").has_value();
    };
    ZPSourceRefreshServices::setServices(std::move(services));
}

} // namespace tessaline
