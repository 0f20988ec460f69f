#pragma once
// The web services a source refresh calls: the payment-endpoint check beside the downloads,
// the submission to the online repository directory, the purchased-packages refresh and the
// token look-up. The web-service layer installs them at start-up; any that is unset is skipped
// (an unset endpoint check answers at once and changes nothing).

#include <functional>
#include <optional>
#include <string>

namespace tessaline {

struct ZPSourceRefreshServices {
    struct EndpointAnswer {
        bool failed = false; // the exchange itself failed: the stored values are kept
        bool hasEndpoint = false;
        std::optional<std::string> endpoint;
    };
    // Must call the completion exactly once, on any thread.
    std::function<void(const std::string& location, std::function<void(EndpointAnswer)> completion)> endpointForSourceLocation;
    std::function<void(const std::string& location)> addRepository;
    std::function<void(const std::string& location)> updatePurchasedPackagesForSource;
    // Whether the keychain holds the payment token of the source.
    std::function<bool(const std::string& location)> hasTokenForSource;

    static void setServices(ZPSourceRefreshServices services);
    static ZPSourceRefreshServices services();
};

} // namespace tessaline
