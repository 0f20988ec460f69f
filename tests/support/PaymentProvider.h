#pragma once
// A commercial source and its payment provider on loopback: the source at "/repo/", whose
// "/repo/payment_endpoint" names the provider's endpoint "/pay/"; and a stand-in for the
// provider's sign-in page that the test ends.

#include "platform/WebAuthentication.h"
#include "support/ReplyServer.h"

#include <optional>
#include <string>
#include <utility>

namespace tessaline::test {

class PaymentProvider : public ReplyServer {
public:
    PaymentProvider() { set("/repo/payment_endpoint", CannedReply { 200, endpoint() + "\n" }); }
    std::string base() const { return origin(); }
    std::string location() const { return base() + "/repo/"; }
    std::string endpoint() const { return base() + "/pay/"; }
};

// Stands in for the provider's sign-in page: the test decides how it ends.
class PaymentPageDouble final : public WebAuthentication {
public:
    PaymentPageDouble(std::string u, std::string s, Completion c)
        : url(std::move(u))
        , scheme(std::move(s))
        , completion(std::move(c))
    {
    }
    bool start() override { return started = !refuse; }
    void cancel() override { finish(std::nullopt); }
    void finish(std::optional<std::string> callback)
    {
        if (!std::exchange(ended, true))
            completion(std::move(callback));
    }
    std::string url;
    std::string scheme;
    Completion completion;
    bool started = false;
    bool ended = false;
    bool refuse = false; // no screen to show the sheet on
};

} // namespace tessaline::test
