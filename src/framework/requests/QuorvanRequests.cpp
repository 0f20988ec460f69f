/*
 * Builds URL requests in two header styles and returns them by value; sending them is left to the
 * caller. The web style follows the protocol's cache policy and names the application in its user
 * agent. The repository style bypasses the local cache and passes its optional values through one
 * helper that drops those missing or empty.
 */
#include "framework/requests/QuorvanRequests.h"

#include "framework/ZPPlatform.h"

namespace tessaline {

std::string TessalineShortVersionString()
{
    return TESSALINE_SHORT_VERSION;
}

URLRequest requestWithURL(const std::string& url)
{
    URLRequest request(url);
    request.cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    request.timeoutInterval = 30;
    request.setValue("Tessaline/" + TessalineShortVersionString() + " (" + ZPPlatform::platformName() + "/" + ZPPlatform::firmwareVersion() + ", like CFNetwork/220.0)", "User-Agent");
    if (auto udid = ZPPlatform::deviceUDID())
        request.setValue(*udid, "X-Device-UUID");
    return request;
}

URLRequest TessalineRequestWithURL(const std::string& url, const std::string& method, int timeout, const std::optional<std::string>& lastModified)
{
    URLRequest request(url);
    request.cachePolicy = URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    // Just -1 selects the default; 0 or 45 goes through unchanged.
    request.timeoutInterval = timeout == -1 ? 30 : timeout;
    request.httpMethod = method;
    // An empty string counts as missing, so a blank lastModified sends no If-Modified-Since.
    auto set = [&](const std::optional<std::string>& value, const char* field) {
        if (value && !value->empty())
            request.setValue(*value, field);
    };
    const auto udid = ZPPlatform::deviceUDID();
    set(ZPPlatform::deviceModelID(), "X-Machine");
    set(ZPPlatform::firmwareVersion(), "X-Firmware");
    set(udid, "X-Unique-ID");
    set(udid, "X-Cydia-ID");
    set(lastModified, "If-Modified-Since");
    request.setValue("Telesphoreo APT-HTTP/1.0.592", "User-Agent");
    return request;
}

} // namespace tessaline
